#include "http/server.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <cstring>

#include "http/conn.h"
#include "http/platform.h"
#include "util/log.h"

namespace tarrow::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

const Error ErrServerClosed = Error::make("http: Server closed");

namespace {

// Prefer h2, then http/1.1; a client that offers neither gets no ALPN (HTTP/1.1).
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  const unsigned char* h11 = nullptr;
  for (unsigned int i = 0; i < inlen;) {
    unsigned int len = in[i];
    if (i + 1 + len > inlen) break;
    const unsigned char* p = in + i + 1;
    if (len == 2 && std::memcmp(p, "h2", 2) == 0) {
      *out = p;
      *outlen = 2;
      return SSL_TLSEXT_ERR_OK;
    }
    if (len == 8 && std::memcmp(p, "http/1.1", 8) == 0) h11 = p;
    i += 1 + len;
  }
  if (h11) {
    *out = h11;
    *outlen = 8;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// "ip:port", IPv6 in brackets; IPv4 peers of a dual-stack socket shown plainly.
std::string formatAddr(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string port = std::to_string(ep.port());
  return a.is_v6() ? "[" + a.to_string() + "]:" + port : a.to_string() + ":" + port;
}

// Splits "host:port" at the last colon; a bracketed IPv6 host loses its brackets.
bool splitHostPort(const std::string& addr, std::string& host, std::string& port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;
  }
  return true;
}

constexpr auto kSweepPeriod = std::chrono::milliseconds(250);
constexpr auto kTrimPeriod = std::chrono::seconds(10);
constexpr auto kRefusalLogPeriod = std::chrono::minutes(1);
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
// At the connection limit, new connections admitted while older ones give way.
constexpr size_t kMaxEvicting = 64;
// The header deadline once three quarters of the connection limit is in use.
constexpr auto kPressedHeaderTimeout = std::chrono::milliseconds(10000);

bool outOfDescriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

Result<std::shared_ptr<SSL_CTX>> makeServerContext(const std::vector<std::string>& chainDER,
                                                   EVP_PKEY* key) {
  if (chainDER.empty() || !key) return Error::make("http: no certificate");
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return Error::make("http: " + sslErrorText());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // A peer's EOF without close_notify reads as a clean end (most clients just close;
  // a body cut short is still caught by its framing), and it leaves the connection
  // able to write: a deadline ends the receive side and then sends 408 or GOAWAY.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                     SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Idle connections give their record buffers back.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_AUTO_RETRY |
                                  SSL_MODE_RELEASE_BUFFERS);
  // Take a run of records from the read-ahead buffer in one call rather than a record
  // header and then its body.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  // AES-128-GCM first: as safe as the larger key and markedly cheaper per byte, which
  // is what moving images of many GiB is bound by.
  SSL_CTX_set_ciphersuites(ctx.get(), "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  // TLS 1.2: forward-secret AEAD suites only (the key is ECDSA).
  if (SSL_CTX_set_cipher_list(ctx.get(), "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                         "ECDHE-ECDSA-CHACHA20-POLY1305") != 1)
    return Error::make("http: " + sslErrorText());
  for (size_t i = 0; i < chainDER.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(chainDER[i].data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(chainDER[i].size()));
    if (!x) return Error::make("http: bad certificate: " + sslErrorText());
    int ok = i == 0 ? SSL_CTX_use_certificate(ctx.get(), x) : SSL_CTX_add1_chain_cert(ctx.get(), x);
    X509_free(x);
    if (ok != 1) return Error::make("http: using certificate: " + sslErrorText());
  }
  if (SSL_CTX_use_PrivateKey(ctx.get(), key) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1)
    return Error::make("http: using key: " + sslErrorText());
  SSL_CTX_set_alpn_select_cb(ctx.get(), selectAlpn, nullptr);
  return ctx;
}

void RefusalLog::note(const std::string& detail) {
  if (kind_) transportStats().refused(*kind_);
  auto now = std::chrono::steady_clock::now();
  uint64_t more;
  {
    std::lock_guard lk(mu_);
    if (logged_ && now - last_ < kRefusalLogPeriod) {
      ++suppressed_;
      return;
    }
    logged_ = true;
    last_ = now;
    more = suppressed_;
    suppressed_ = 0;
  }
  if (more > 0)
    logf("WARNING: http: {} ({}; {} more in the last minute)", what_, detail, more);
  else
    logf("WARNING: http: {} ({})", what_, detail);
}

HttpsServer::HttpsServer(Handler handler, std::shared_ptr<SSL_CTX> ctx,
                         std::function<Dispatch(const Request&)> dispatch, Limits limits)
    : handler_(std::move(handler)), ctx_(std::move(ctx)), dispatch_(std::move(dispatch)), limits_(limits) {
  ignoreBrokenPipe();
  if (limits_.maxConns == 0) limits_.maxConns = connectionsForDescriptorLimit();
  transportStats().connectionsLimit = int64_t(limits_.maxConns), transportStats().handlersLimit = int64_t(limits_.maxHandlers);
  size_t n = limits_.loops ? limits_.loops : std::max(1u, std::thread::hardware_concurrency());
  lastTrim_ = std::chrono::steady_clock::now();
  for (size_t i = 0; i < n; ++i) {
    loops_.push_back(std::make_unique<Loop>());
    loops_[i]->maxHandshakes = std::max<size_t>(1, limits_.maxHandshakes / n);
    sweeps_.push_back(std::make_unique<asio::steady_timer>(loops_[i]->io));
    sweep(i);
  }
  for (auto& l : loops_) {
    Loop* lp = l.get();
    loopThreads_.emplace_back([lp] { lp->io.run(); });
    lp->thread = loopThreads_.back().get_id();
  }
}

HttpsServer::~HttpsServer() {
  closing_ = true;
  eachConn([](Conn& c) { c.forceClose(); });
  pool_.stop();  // handlers end, and with them what they held of their connections
  {
    // Every handler has ended, so every waiter for a slot has been called; none may
    // outlive the loops.
    std::unique_lock lk(slotMu_);
    auto waiters = std::move(slotWaiters_);
    auto anonymous = std::move(anonymousWaiters_);
    lk.unlock();
  }
  for (auto& l : loops_) l->io.stop();
  for (auto& t : loopThreads_) t.join();
  acceptRetry_.reset();
  acceptor_.reset();
  sweeps_.clear();
  loops_.clear();  // connections still waiting end here
}

Error HttpsServer::listen(const std::string& addr) {
  std::string host, port;
  if (!splitHostPort(addr, host, port)) return Error::make("listen tcp " + addr + ": missing port in address");
  std::vector<tcp::endpoint> candidates;
  error_code ec;
  if (host.empty()) {
    unsigned long p = std::strtoul(port.c_str(), nullptr, 10);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || p > 65535)
      return Error::make("listen tcp " + addr + ": unknown port");
    candidates = {tcp::endpoint(tcp::v6(), static_cast<unsigned short>(p)),
                  tcp::endpoint(tcp::v4(), static_cast<unsigned short>(p))};  // no IPv6 on this machine
  } else {
    tcp::resolver resolver(loops_[0]->io);
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec) return Error::make("listen tcp " + addr + ": " + ec.message());
    for (const auto& r : results) candidates.push_back(r.endpoint());
  }
  Error last;
  for (const auto& ep : candidates) {
    auto acc = std::make_unique<tcp::acceptor>(loops_[0]->io);
    acc->open(ep.protocol(), ec);
    if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && host.empty() && ep.address().is_v6()) acc->set_option(asio::ip::v6_only(false), ec);  // dual stack
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(1024, ec);
    if (ec) {
      last = Error::make("listen tcp " + addr + ": " + ec.message());
      continue;
    }
    port_ = acc->local_endpoint(ec).port();
    acceptor_ = std::move(acc);
    return {};
  }
  return last ? last : Error::make("listen tcp " + addr + ": no address");
}

Error HttpsServer::serve() {
  if (!acceptor_) return Error::make("http: serve before listen");
  asio::post(loops_[0]->io, [this] { acceptNext(); });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return acceptStopped_; });
  return acceptError_ ? acceptError_ : ErrServerClosed;
}

Error HttpsServer::listenAndServe(const std::string& addr) {
  if (Error e = listen(addr)) return e;
  return serve();
}

void HttpsServer::stopAccepting(Error why) {
  std::lock_guard lk(mu_);
  acceptStopped_ = true;
  acceptError_ = why;
  cv_.notify_all();
}

// On the first loop: accepts one connection onto the next loop in turn.
void HttpsServer::acceptNext() {
  if (closing_) return stopAccepting({});
  Loop& target = *loops_[nextLoop_++ % loops_.size()];
  acceptor_->async_accept(target.io, [this, &target](const error_code& ec, tcp::socket sock) {
    if (closing_ || ec == asio::error::operation_aborted) return stopAccepting({});
    if (outOfDescriptors(ec)) {
      noDescriptors_.note(ec.message());
      if (!acceptRetry_) acceptRetry_ = std::make_unique<asio::steady_timer>(loops_[0]->io);
      acceptRetry_->expires_after(kAcceptRetry);  // wait for descriptors
      acceptRetry_->async_wait([this](const error_code& e) {
        if (e) return stopAccepting({});
        acceptNext();
      });
      return;
    }
    if (ec && ec != asio::error::connection_aborted && ec != asio::error::interrupted &&
        ec != boost::system::errc::protocol_error)
      return stopAccepting(Error::make("accept: " + ec.message()));
    if (!ec) admit(std::move(sock), target);
    acceptNext();
  });
}

void HttpsServer::admit(tcp::socket sock, Loop& loop) {
  error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return;  // gone already
  std::string remote = formatAddr(ep);
  std::string ip = remote.substr(0, remote.rfind(':'));
  bool evict = false;
  auto headerTimeout = limits_.headerTimeout;
  {
    std::lock_guard lk(mu_);
    size_t& fromAddr = perAddr_[ip];
    bool ok = false;
    if (fromAddr >= limits_.maxConnsPerAddr) {
      refusedAddr_.note(fmt::format("{} has {}", ip, fromAddr));
    } else if (open_ >= limits_.maxConns && evicting_ >= kMaxEvicting) {
      refusedTotal_.note(fmt::format("{} open", open_));
    } else {
      evict = open_ >= limits_.maxConns;
      if (evict) ++evicting_;
      ++fromAddr;
      ++open_;
      transportStats().add(transportStats().connections, 1);
      ok = true;
    }
    // Under pressure a client has less time to say what it wants.
    if (open_ > limits_.maxConns / 4 * 3) headerTimeout = std::min(headerTimeout, kPressedHeaderTimeout);
    if (fromAddr == 0) perAddr_.erase(ip);
    if (!ok) return;  // the socket closes as it goes
  }
  auto c = std::make_shared<Conn>(this, loop, std::move(sock), std::move(remote), std::move(ip));
  c->setDeadline(Conn::Clock::now() + headerTimeout);
  // The handshake begins when the client's bytes arrive.
  asio::post(loop.io, [this, c, evict, &loop] { evict ? evictFor(c, loop) : c->start(); });
}

void HttpsServer::evictFor(const std::shared_ptr<Conn>& c, Loop& loop) {
  {
    std::lock_guard lk(mu_);
    --evicting_;
  }
  for (auto& w : loop.conns) {
    auto old = w.lock();
    if (!old || !old->neverServed()) continue;
    evicted_.note(old->remoteAddr() + " gave way to " + c->remoteAddr());
    old->evict();
    c->start();
    return;
  }
  refusedTotal_.note(fmt::format("{}: every connection has been served", c->remoteAddr()));
}

void HttpsServer::connectionEnded(const std::string& ip, bool timedOut) {
  if (timedOut) timedOut_.note(ip);
  ++ended_;
  std::lock_guard lk(mu_);
  --open_;
  transportStats().add(transportStats().connections, -1);
  auto it = perAddr_.find(ip);
  if (it != perAddr_.end() && --it->second == 0) perAddr_.erase(it);
  cv_.notify_all();
}

HttpsServer::Slot HttpsServer::beginHandler(const std::string& ip, bool anon, std::function<void()> onFree) {
  std::lock_guard lk(slotMu_);
  if (handlers_ >= limits_.maxHandlers) return Slot::full;
  if (anon && anonymousHandlers_ >= limits_.maxAnonymousHandlers) {
    if (onFree) anonymousWaiters_.push_back(std::move(onFree));
    return Slot::share;
  }
  size_t& fromAddr = handlersByAddr_[ip];
  if (fromAddr >= limits_.maxHandlersPerAddr) {
    if (onFree) slotWaiters_[ip].push_back(std::move(onFree));
    return Slot::share;
  }
  ++fromAddr;
  ++handlers_;
  transportStats().add(transportStats().handlers, 1);
  if (anon) ++anonymousHandlers_;
  return Slot::granted;
}

void HttpsServer::endHandler(const std::string& ip, bool anon) {
  // Every waiter of the kind freed looks again, on its own loop: one of them takes the
  // slot, the others wait on (a waiter whose connection has ended costs nothing).
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lk(slotMu_);
    --handlers_;
    transportStats().add(transportStats().handlers, -1);
    if (anon) --anonymousHandlers_;
    auto it = handlersByAddr_.find(ip);
    if (it != handlersByAddr_.end() && --it->second == 0) handlersByAddr_.erase(it);
    if (auto w = slotWaiters_.find(ip); w != slotWaiters_.end()) {
      wake = std::move(w->second);
      slotWaiters_.erase(w);
    }
    if (anon && !anonymousWaiters_.empty()) {
      wake.insert(wake.end(), std::make_move_iterator(anonymousWaiters_.begin()),
                  std::make_move_iterator(anonymousWaiters_.end()));
      anonymousWaiters_.clear();
    }
  }
  for (auto& f : wake) f();
}

void HttpsServer::sweep(size_t i) {
  auto& t = *sweeps_[i];
  t.expires_after(kSweepPeriod);
  t.async_wait([this, i](const error_code& ec) {
    if (ec) return;
    auto now = Conn::Clock::now();
    auto& v = loops_[i]->conns;
    std::erase_if(v, [&](const std::weak_ptr<Conn>& w) {
      auto c = w.lock();
      if (c) {
        c->expireIfDue(now);
        c->trimIfWaiting();
      }
      return !c;
    });
    std::erase_if(loops_[i]->waiting, [](const std::shared_ptr<Conn>& c) { return c->ended(); });
    if (i == 0 && now - lastTrim_ >= kTrimPeriod && ended_ != trimmedAt_) {
      // Give memory freed after a burst back to the system.
      trimmedAt_ = ended_;
      lastTrim_ = now;
#ifdef __GLIBC__
      malloc_trim(0);
#endif
    }
    sweep(i);
  });
}

void HttpsServer::eachConn(std::function<void(Conn&)> fn) {
  for (auto& l : loops_) {
    asio::post(l->io, [lp = l.get(), fn] {
      for (auto& w : lp->conns)
        if (auto c = w.lock()) fn(*c);
    });
  }
}

Error HttpsServer::shutdown(std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  closing_ = true;
  if (acceptor_)
    asio::post(loops_[0]->io, [this] {
      error_code ec;
      acceptor_->close(ec);  // the pending accept ends: serve returns
      if (acceptRetry_) acceptRetry_->cancel();
    });
  eachConn([](Conn& c) { c.beginShutdown(); });
  std::unique_lock lk(mu_);
  if (cv_.wait_until(lk, until, [&] { return open_ == 0; })) return {};
  lk.unlock();
  eachConn([](Conn& c) { c.forceClose(); });
  lk.lock();
  cv_.wait_for(lk, std::chrono::seconds(2), [&] { return open_ == 0; });
  return Error::make("http: shutdown deadline passed with connections open");
}

}  // namespace tarrow::http
