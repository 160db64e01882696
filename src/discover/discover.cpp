#include "discover/discover.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/discovery_records.h"
#include "util/fsutil.h"
#include "util/json.h"

namespace tarrow::discover {

namespace {

Error listenError(const Error& cause) {
  return Error::wrapped("discover: cannot listen on udp/" + std::to_string(kPort) + ": " + cause.message(),
                        cause);
}

}  // namespace

Error Serve(std::stop_token stop, const std::string& product, const std::string& name,
            const std::string& version, int apiPort, const std::string& fingerprint) {
  const protocol::DiscoveryReply record{product, name, version, apiPort, fingerprint};

  // IPv4 only, all local addresses. No SO_REUSEADDR: a second responder on the same
  // machine must fail to bind rather than share the port.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return listenError(osError("socket", "", errno));
  Fd closer(fd);  // the socket is closed when the responder ends
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(kPort));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return listenError(osError("bind", "0.0.0.0:" + std::to_string(kPort), errno));

  // The watcher: a stop request shuts the socket down, which wakes a receive in
  // progress and makes every later one return at once (Linux reports ENOTCONN for an
  // unconnected socket but shuts it down all the same). Declared after `closer`, so
  // the socket stays open until a callback running on another thread has finished.
  std::stop_callback watcher(stop, [fd] { ::shutdown(fd, SHUT_RDWR); });

  // The same bytes answer every probe.
  const std::string reply = json::encode(toJSON(record));

  char buf[kBufferSize];
  for (;;) {
    sockaddr_in from{};
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd, &msg, 0);
    int err = errno;
    if (stop.stop_requested()) return {};
    if (n < 0) {
      if (err == EINTR) continue;
      return osError("receive on", "udp/" + std::to_string(kPort), err);
    }
    // A datagram longer than the buffer arrives cut short; whatever its first bytes,
    // it is not a probe.
    if (msg.msg_flags & MSG_TRUNC) continue;
    if (std::string_view(buf, static_cast<size_t>(n)) != kProbe) continue;
    // A failed send loses only this answer; the next probe is answered as usual.
    (void)::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from),
                   msg.msg_namelen);
  }
}

}  // namespace tarrow::discover
