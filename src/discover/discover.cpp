#include "discover/discover.h"

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "protocol/discovery_records.h"
#include "util/json.h"

namespace tarrow::discover {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

Error listenError(const Error& cause) {
  return Error::wrapped("discover: cannot listen on udp/" + std::to_string(kPort) + ": " + cause.message(),
                        cause);
}

Error socketError(const std::string& op, const boost::system::error_code& ec) {
  return Error::make(op + ": " + ec.message());
}

// Errors of one datagram, not of the socket: a datagram longer than the buffer
// (reported on Windows; cut short silently elsewhere), and the ICMP "port unreachable"
// of an earlier answer's sender that Windows reports on the next receive.
bool isDatagramError(const boost::system::error_code& ec) {
  return ec == asio::error::message_size || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused || ec == asio::error::interrupted;
}

// Receives and answers on `sock` until the socket is closed or fails.
class responder {
 public:
  responder(udp::socket& sock, std::string reply, std::stop_token stop)
      : sock_(sock), reply_(std::move(reply)), stop_(std::move(stop)) {}

  void start() { do_receive(); }
  const Error& result() const { return err_; }

 private:
  void do_receive() {
    sock_.async_receive_from(asio::buffer(buf_), from_,
                             [this](const boost::system::error_code& ec, size_t n) { on_receive(ec, n); });
  }

  void on_receive(const boost::system::error_code& ec, size_t n) {
    if (stop_.stop_requested()) return;  // closed by the stop request
    if (ec && !isDatagramError(ec)) {
      err_ = socketError("receive on udp/" + std::to_string(kPort), ec);
      return;
    }
    if (!ec && std::string_view(buf_, n) == kProbe) {
      // A failed send loses only this answer; the next probe is answered as usual.
      boost::system::error_code ignored;
      sock_.send_to(asio::buffer(reply_), from_, 0, ignored);
    }
    do_receive();
  }

  udp::socket& sock_;
  const std::string reply_;
  const std::stop_token stop_;
  char buf_[kBufferSize];
  udp::endpoint from_;
  Error err_;
};

#ifdef _WIN32
// Without it, a socket of another program asking for SO_REUSEADDR could take the port
// over from this one.
using exclusiveAddressUse = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
#endif

}  // namespace

Error Serve(std::stop_token stop, const std::string& product, const std::string& name,
            const std::string& version, int apiPort, const std::string& fingerprint) {
  const protocol::DiscoveryReply record{product, name, version, apiPort, fingerprint};

  asio::io_context ctx;
  // IPv4 only, all local addresses. No address reuse: a second responder on the same
  // machine must fail to bind rather than share the port.
  udp::socket sock(ctx);
  boost::system::error_code ec;
  if (sock.open(udp::v4(), ec); ec) return listenError(socketError("socket", ec));
#ifdef _WIN32
  sock.set_option(exclusiveAddressUse(true), ec);
  if (ec) return listenError(socketError("socket", ec));
#endif
  if (sock.bind(udp::endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(kPort)), ec); ec)
    return listenError(socketError("bind 0.0.0.0:" + std::to_string(kPort), ec));

  // The same bytes answer every probe.
  responder r(sock, json::encode(toJSON(record)), stop);
  r.start();
  // A stop request closes the socket on the loop's own thread, which ends the receive
  // in progress on every platform. Declared after the loop and the socket, so that it
  // is gone before they are.
  std::stop_callback watcher(stop, [&] { asio::post(ctx, [&] { sock.close(); }); });
  ctx.run();
  return stop.stop_requested() ? Error() : r.result();
}

}  // namespace tarrow::discover
