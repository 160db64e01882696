// The HTTP/1.1 session: Beast parses each request header (and chunked bodies) on the
// connection's loop. A quick request without a body is answered there at once; any
// other request runs its handler on a pool thread that owns the connection until the
// reply is out, reading the body straight from the TLS stream, so a slow handler
// back-pressures the client and nothing else. The framing is checked before any
// handler runs (RFC 9112: one Host, chunked as the only and final transfer coding), so
// that no body can pass for a second request.
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>

#include "http/conn.h"
#include "http/reply_framing.h"
#include "http/server.h"
#include "http/target.h"

namespace tarrow::http {

namespace bhttp = boost::beast::http;

namespace {

constexpr size_t kHeaderLimit = 64 * 1024;     // request line and header fields; trailers
constexpr size_t kReadChunk = 64 * 1024;       // one read from the socket, at most
constexpr size_t kFirstBuffer = 16 * 1024;     // the receive buffer at first: a header fits
constexpr size_t kInLimit = kHeaderLimit + kReadChunk;  // the receive buffer at its largest
constexpr size_t kOutFlush = 64 * 1024;        // output gathered before one TLS write
constexpr int64_t kMaxDiscard = 256 * 1024;    // unread body skipped to keep the connection
constexpr size_t kOutPending = 256 * 1024;     // replies queued before the loop waits for them to go
constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

const Error ErrInputTooLarge = Error::make("request header fields too large");

// The receive side of one connection: bytes read but not yet consumed, in a buffer
// that grows only while a request header (or trailer) outgrows it, up to kInLimit,
// and is let go while the connection waits between requests.
struct InBuf {
  std::unique_ptr<char[]> buf;
  size_t cap = 0;
  size_t begin = 0, end = 0;
  size_t size() const { return end - begin; }
  const char* ptr() const { return buf.get() + begin; }
  void consume(size_t n) {
    begin += n;
    if (begin == end) begin = end = 0;
  }
  // Lets the buffer go, or shrinks it to what it holds (a header begun and left
  // unfinished), so that a waiting connection keeps only its own bytes.
  void release() {
    if (size() == 0) {
      buf.reset();
      cap = 0;
    } else if (cap > 2 * size()) {
      auto b = std::make_unique_for_overwrite<char[]>(size());
      std::memcpy(b.get(), ptr(), size());
      buf = std::move(b);
      cap = end = size();
      begin = 0;
    }
  }
  // Appends what the connection has (at least one byte); 0 at end of stream.
  // ErrInputTooLarge when the buffer is full at its limit.
  Result<size_t> fill(Conn& c) {
    if (begin > 0) {
      std::memmove(buf.get(), buf.get() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    if (cap - end < kFirstBuffer / 4) {
      if (cap >= kInLimit && end == cap) return ErrInputTooLarge;
      size_t bigger = std::min(kInLimit, std::max(kFirstBuffer, cap * 2));
      if (bigger > cap) {
        auto b = std::make_unique_for_overwrite<char[]>(bigger);
        if (end > 0) std::memcpy(b.get(), buf.get(), end);
        buf = std::move(b);
        cap = bigger;
      }
    }
    auto r = c.readSome(buf.get() + end, std::min(kReadChunk, cap - end));
    if (r.ok()) end += *r;
    return r;
  }
};

using Parser = bhttp::request_parser<bhttp::buffer_body>;

class H1Writer;

class H1Body : public BodyReader {
 public:
  // A body that turns out malformed is answered through `w`. `whole`, when given, is
  // the whole body, read before the handler ran.
  H1Body(Conn& c, InBuf& in, Parser& p, bool expectContinue, H1Writer& w, const std::string* whole = nullptr)
      : c_(c), in_(in), p_(p), w_(w), expectContinue_(expectContinue && !whole), whole_(whole) {
    if (whole_) {
      mode_ = Mode::memory;
      remaining_ = static_cast<int64_t>(whole_->size());
    } else if (p_.chunked()) {
      mode_ = Mode::chunked;
    } else if (p_.content_length() && *p_.content_length() > 0) {
      mode_ = Mode::length;
      remaining_ = static_cast<int64_t>(*p_.content_length());
    } else {
      mode_ = Mode::none;
    }
  }

  Result<size_t> read(char* buf, size_t n) override {
    if (failed_) return failed_;
    if (done() || n == 0) return size_t{0};
    if (mode_ == Mode::memory) {
      size_t k = std::min(n, static_cast<size_t>(remaining_));
      std::memcpy(buf, whole_->data() + (whole_->size() - static_cast<size_t>(remaining_)), k);
      remaining_ -= static_cast<int64_t>(k);
      return k;
    }
    if (expectContinue_ && !continueSent_) {
      continueSent_ = true;
      if (Error e = c_.writeAll(kContinue, sizeof kContinue - 1)) return fail(e);
    }
    return mode_ == Mode::length ? readLength(buf, n) : readChunked(buf, n);
  }

  bool done() const {
    return mode_ == Mode::none || ((mode_ == Mode::length || mode_ == Mode::memory) && remaining_ == 0) ||
           (mode_ == Mode::chunked && p_.is_done());
  }
  void refuse() override { refused_ = true; }

  bool failed() const { return static_cast<bool>(failed_); }
  // The client broke the body's framing (the connection itself still works).
  bool malformed() const { return malformed_; }
  bool refused() const { return refused_; }
  bool continueSent() const { return continueSent_; }
  bool expectsContinue() const { return expectContinue_; }
  // Bytes still to come, when known.
  std::optional<int64_t> remaining() const {
    if (mode_ == Mode::length || mode_ == Mode::memory) return remaining_;
    if (mode_ == Mode::none) return 0;
    return std::nullopt;
  }

  // Reads and drops what is left of the body, up to limit bytes; true when it ended.
  bool discard(int64_t limit) {
    char scratch[16 * 1024];
    while (!done() && !failed_ && limit > 0) {
      auto r = read(scratch, static_cast<size_t>(std::min<int64_t>(sizeof scratch, limit)));
      if (!r.ok() || *r == 0) break;
      limit -= static_cast<int64_t>(*r);
    }
    return done() && !failed_;
  }

 private:
  enum class Mode { none, length, chunked, memory };

  Result<size_t> fail(const Error& e) {
    failed_ = e;
    return e;
  }

  // A chunk size that does not fit in 63 bits, a broken chunk, a trailer too large:
  // the client's fault, answered at once whatever the handler makes of the error.
  Result<size_t> failMalformed(int status, const std::string& why);

  Result<size_t> readLength(char* buf, size_t n) {
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), remaining_));
    size_t got;
    if (in_.size() > 0) {
      got = std::min(n, in_.size());
      std::memcpy(buf, in_.ptr(), got);
      in_.consume(got);
    } else {
      auto r = c_.readSome(buf, n);
      if (!r.ok()) return fail(r.error());
      if (*r == 0) return fail(Error::make("unexpected EOF reading request body"));
      got = *r;
      // One TLS record per read is small; take what has already arrived as well, so
      // that a large upload moves in large pieces. Never wait for more here.
      while (got < n) {
        auto more = c_.tryRead(buf + got, n - got);
        if (!more.ok() && more.error().is(ErrWouldBlock)) break;
        if (!more.ok()) return fail(more.error());
        if (*more == 0) break;
        got += *more;
      }
    }
    remaining_ -= static_cast<int64_t>(got);
    return got;
  }

  Result<size_t> readChunked(char* buf, size_t n) {
    for (;;) {
      if (in_.size() > 0) {
        p_.get().body().data = buf;
        p_.get().body().size = n;
        p_.get().body().more = true;
        boost::beast::error_code ec;
        size_t used = 0;
        try {
          used = p_.put(boost::asio::const_buffer(in_.ptr(), in_.size()), ec);
        } catch (const std::exception& e) {  // a trailer field beyond what Beast can hold
          p_.get().body().data = nullptr;
          return failMalformed(431, e.what());
        }
        in_.consume(used);
        size_t got = n - p_.get().body().size;
        p_.get().body().data = nullptr;
        if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more)
          return failMalformed(ec == bhttp::error::header_limit ? 431 : 400, ec.message());
        if (got > 0 || p_.is_done()) return got;
        if (used > 0 && in_.size() > 0) continue;
      }
      auto r = in_.fill(c_);
      if (!r.ok()) return fail(r.error());
      if (*r == 0) return fail(Error::make("unexpected EOF reading request body"));
    }
  }

  Conn& c_;
  InBuf& in_;
  Parser& p_;
  H1Writer& w_;
  Mode mode_;
  int64_t remaining_ = 0;
  const bool expectContinue_;
  bool continueSent_ = false;
  bool malformed_ = false;
  bool refused_ = false;
  Error failed_;
  const std::string* const whole_;
};

class H1Writer : public FramedWriter {
 public:
  H1Writer(Conn& c, bool isHead, bool http10, bool keepAlive)
      : FramedWriter(isHead), c_(c), http10_(http10), keepAlive_(keepAlive) {}

  // After the handler returns: sends whatever is left and the end of the body.
  void finish() {
    if (broken_) return;
    if (status_ == 0) writeHeader(200);
    if (!started_) {
      started_ = true;
      size_t n = wholeLength();
      std::string body = takePending();
      sendHeader(/*final=*/true, n);
      if (!isHead_ && bodyAllowed(status_)) out_ += body;
    } else if (chunked_) {
      out_ += "0\r\n\r\n";
    }
    sendGathered();
    if (shortOfAnnounced()) keepAlive_ = false;  // the body did not match its announced length
  }

  bool broken() const override { return broken_; }
  bool keepAlive() const { return keepAlive_ && !broken_; }
  void closeAfter() { keepAlive_ = false; }

  // The request turned out malformed while its handler read it: unless the reply has
  // begun, the transport answers `status` in its place. Either way the connection is
  // done, and whatever the handler writes from here on goes nowhere.
  void replaceWithError(int status);

 private:
  bool startStreaming() override {
    std::string body = takePending();
    sendHeader(/*final=*/false, 0);
    return body.empty() || isHead_ || sendBody(body.data(), body.size());
  }

  // Composes the status line and header; final means the whole body is known (size n).
  void sendHeader(bool final, size_t n) {
    if (bodyAllowed(status_) && declared_ < 0 && !final) {
      if (isHead_) {
        // Streamed HEAD reply: the length is not known, and no body follows.
      } else if (!http10_) {
        chunked_ = true;
        headers_.set("Transfer-Encoding", "chunked");
      } else {
        keepAlive_ = false;  // the body ends when the connection does
      }
    }
    frameHeaders(headers_, status_, final, n);
    if (c_.closing()) keepAlive_ = false;
    out_ += http10_ ? "HTTP/1.0 " : "HTTP/1.1 ";
    out_ += std::to_string(status_);
    out_ += ' ';
    out_ += statusText(status_);
    out_ += "\r\n";
    for (const auto& [k, v] : headers_.fields()) {
      if (equalFold(k, "Connection")) continue;
      out_ += sanitizeField(k);
      out_ += ": ";
      out_ += sanitizeField(v);
      out_ += "\r\n";
    }
    if (!keepAlive_) out_ += "Connection: close\r\n";
    else if (http10_) out_ += "Connection: keep-alive\r\n";
    out_ += "\r\n";
  }

  bool sendBody(const char* data, size_t n) override {
    if (isHead_) return true;
    if (chunked_) {
      char head[24];
      int len = std::snprintf(head, sizeof head, "%zx\r\n", n);
      out_.append(head, static_cast<size_t>(len));
      if (n >= kOutFlush) {
        if (!sendGathered()) return false;
        if (c_.writeAll(data, n)) return breakOff();
      } else {
        out_.append(data, n);
      }
      out_ += "\r\n";
    } else if (n >= kOutFlush) {
      if (!sendGathered()) return false;
      if (c_.writeAll(data, n)) return breakOff();
      return true;
    } else {
      out_.append(data, n);
    }
    return out_.size() >= kOutFlush ? sendGathered() : true;
  }

  bool sendGathered() override {
    if (broken_) return false;
    if (out_.empty()) return true;
    Error e = c_.writeAll(out_.data(), out_.size());
    out_.clear();
    if (e) return breakOff();
    return true;
  }

  bool breakOff() {
    broken_ = true;
    keepAlive_ = false;
    return false;
  }

  Conn& c_;
  const bool http10_;
  bool keepAlive_;
  bool chunked_ = false;
  bool broken_ = false;
  std::string out_;  // bytes gathered for the next TLS write
};

// A reply of the transport itself ("431 Request Header Fields Too Large"), after
// which the connection closes.
void writeSimple(Conn& c, int status, std::string_view extraHeaders = {}) {
  std::string body = std::to_string(status) + " " + std::string(statusText(status));
  std::string out = "HTTP/1.1 " + body + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n" + std::string(extraHeaders) +
                    "Connection: close\r\n\r\n" + body;
  c.writeAll(out.data(), out.size());
}

void H1Writer::replaceWithError(int status) {
  if (!started_ && !broken_) {
    status_ = status;
    started_ = true;
    writeSimple(c_, status);
  }
  breakOff();
}

Result<size_t> H1Body::failMalformed(int status, const std::string& why) {
  malformed_ = true;
  w_.replaceWithError(status);
  return fail(Error::make("malformed chunked request body: " + why));
}

std::string lowerTrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// The status that refuses a request whose framing is unsafe or unsupported, or 0.
// RFC 9112: an HTTP/1.1 request carries exactly one Host; a transfer coding list must
// end in chunked (else the body length cannot be known: 400), and chunked is the only
// coding this server implements (501). A request with both Transfer-Encoding and
// Content-Length is refused rather than guessed at.
int framingStatus(const Request& req, bool http10) {
  auto hosts = req.headers.values("Host");
  if (hosts.size() > 1 || (!http10 && hosts.empty())) return 400;
  auto te = req.headers.values("Transfer-Encoding");
  if (te.empty()) return 0;
  if (req.headers.has("Content-Length")) return 400;
  std::vector<std::string> codings;
  for (const auto& v : te) {
    size_t start = 0;
    for (;;) {
      size_t comma = v.find(',', start);
      std::string c = lowerTrim(std::string_view(v).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!c.empty()) codings.push_back(std::move(c));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (codings.empty() || codings.back() != "chunked") return 400;
  if (codings.size() > 1) return 501;
  return 0;
}

// One connection's requests, one after another.
class H1Session : public Session {
 public:
  explicit H1Session(Conn& c) : c_(c) {}
  Next step() override;
  Next stepThread() override { return runRequest(); }
  // A request waiting for a slot hears of the shutdown.
  void wake() override {
    if (waitingSlot_) c_.post([this] { c_.advance(); });
  }

 private:
  // The request whose header is complete: the handler runs, the reply goes out, and
  // what is left of the body is skipped. Next::again when the connection goes on.
  Next runRequest();
  // Reads the small body of the request into whole_ (Next::again once it is there).
  Next readBody();
  // Takes a handler slot for the request and hands it to a thread, or refuses it.
  Next toThread();

  Conn& c_;
  InBuf in_;
  std::unique_ptr<Parser> p_;  // the request being read; none between requests
  bool begun_ = false;         // bytes of that request have arrived
  Request req_;
  bool http10_ = false;
  bool slot_ = false;  // the request holds a handler slot
  bool waitingSlot_ = false;  // the request waits for its client's share of slots
  // A small body read on the loop before the handler runs: a client that stalls in
  // it holds no handler slot, and is cut off at a deadline.
  bool readingBody_ = false;
  bool bodyRead_ = false;
  std::string whole_;
  size_t wholeGot_ = 0;
  int64_t wholeLimit_ = 0;
  bool anonymous_ = false;  // drawn from the slots of requests without credentials
};

Next H1Session::step() {
  for (;;) {
    if (waitingSlot_) return toThread();
    if (readingBody_) {
      Next n = readBody();
      if (n != Next::again) return n;
      return toThread();
    }
    if (!p_) {
      p_ = std::make_unique<Parser>();
      p_->header_limit(kHeaderLimit);
      // A body's length must fit in 63 bits, announced (Content-Length) or summed from
      // its chunk sizes: beyond, the request is refused as malformed. (boost::none,
      // no limit at all, is mishandled for Content-Length bodies in this Beast.)
      p_->body_limit(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
      begun_ = false;
    }
    Parser& p = *p_;
    // Read the request header. Until it is complete no request is in progress: the
    // connection counts as idle, with the header deadline running.
    for (;;) {
      if (in_.size() > 0) {
        boost::beast::error_code ec;
        size_t used = 0;
        try {
          used = p.put(boost::asio::const_buffer(in_.ptr(), in_.size()), ec);
        } catch (const std::exception&) {
          ec = bhttp::error::header_limit;  // a field beyond what Beast can hold
        }
        in_.consume(used);
        if (p.is_header_done()) break;
        if (ec && ec != bhttp::error::need_more) {
          writeSimple(c_, ec == bhttp::error::header_limit ? 431 : 400);
          return Next::linger;
        }
        if (used > 0 && in_.size() > 0) continue;
      }
      if (c_.timedOut()) {
        // The header deadline passed: a request that had begun is told so.
        if (!begun_) return Next::close;
        writeSimple(c_, 408);
        return Next::linger;
      }
      if (c_.closing()) return Next::close;
      auto r = in_.fill(c_);
      if (!r.ok() && r.error().is(ErrWouldBlock)) {
        c_.setIdle(true);
        in_.release();
        return Next::read;
      }
      if (!r.ok() && r.error().is(ErrInputTooLarge)) {
        writeSimple(c_, 431);
        return Next::linger;
      }
      if (!r.ok() || *r == 0) return Next::close;  // the client went away or closed
      begun_ = true;
    }
    c_.setIdle(false);
    c_.setServed();
    c_.clearDeadline();  // a request is in progress: no timer runs until its reply ends

    auto& msg = p.get();
    req_ = Request{};
    req_.method = std::string(msg.method_string());
    req_.target = std::string(msg.target());
    http10_ = msg.version() == 10;
    req_.proto = http10_ ? "HTTP/1.0" : "HTTP/1.1";
    req_.remoteAddr = c_.remoteAddr();
    for (const auto& f : msg) req_.headers.add(std::string(f.name_string()), std::string(f.value()));
    int refuse = parseTarget(req_.target, req_.path, req_.rawQuery) ? framingStatus(req_, http10_) : 400;
    if (refuse) {
      writeSimple(c_, refuse);
      return Next::linger;
    }
    if (p.content_length()) req_.contentLength = static_cast<int64_t>(*p.content_length());
    // A quick request without a body is answered here at once and is never refused;
    // any other takes a handler slot and a thread of its own, once a small body has
    // come in whole.
    bool bodyless = !p.chunked() && (!p.content_length() || *p.content_length() == 0);
    Dispatch d = c_.dispatch(req_);
    if (!(bodyless && d.quick)) {
      bool announcedTooLong = p.content_length() && static_cast<int64_t>(*p.content_length()) > d.smallBody;
      if (bodyless || d.smallBody < 0 || d.smallBody > kBodyOnLoop || announcedTooLong) return toThread();
      readingBody_ = true;
      wholeLimit_ = d.smallBody;
      wholeGot_ = 0;
      if (!http10_ && equalFold(req_.headers.get("Expect"), "100-continue"))
        (void)c_.writeAll(kContinue, sizeof kContinue - 1);  // a broken connection shows when read
      c_.setDeadline(Conn::Clock::now() + kBodyTime);
      continue;
    }
    req_.runOnLoop(true);
    Next n = runRequest();
    if (n != Next::again) return n;
    // Pipelined requests: answer on while the replies are not piling up unsent, and
    // let the loop's other connections have their turn now and then.
    if (c_.queued() >= kOutPending) return Next::write;
    if (c_.turnOver()) return Next::again;
  }
}

Next H1Session::toThread() {
  if (waitingSlot_ && c_.closing()) return Next::close;  // it never began
  anonymous_ = HttpsServer::anonymous(req_);
  auto slot = c_.server().beginHandler(c_.ip(), anonymous_, c_.poster([this] { c_.advance(); }));
  if (slot == HttpsServer::Slot::share) {
    // This client's address (or the requests without credentials) holds its share:
    // the request waits its turn, holding no thread, until a slot comes free.
    if (c_.closing()) return Next::close;
    waitingSlot_ = true;
    return Next::wait;
  }
  waitingSlot_ = false;
  if (slot == HttpsServer::Slot::full) {
    c_.server().refusedHandlers().note(c_.remoteAddr());
    writeSimple(c_, 503, "Retry-After: 5\r\n");
    return Next::linger;
  }
  slot_ = true;
  return Next::thread;
}

Next H1Session::readBody() {
  Parser& p = *p_;
  for (;;) {
    if (in_.size() > 0 && !p.is_done()) {
      if (whole_.size() - wholeGot_ < 4096 && whole_.size() <= static_cast<size_t>(wholeLimit_))
        whole_.resize(std::min<size_t>(static_cast<size_t>(wholeLimit_) + 1, std::max<size_t>(16384, whole_.size() * 2)));
      p.get().body().data = whole_.data() + wholeGot_;
      p.get().body().size = whole_.size() - wholeGot_;
      p.get().body().more = true;
      boost::beast::error_code ec;
      size_t used = 0;
      try {
        used = p.put(boost::asio::const_buffer(in_.ptr(), in_.size()), ec);
      } catch (const std::exception&) {
        ec = bhttp::error::header_limit;  // a trailer field beyond what Beast can hold
      }
      in_.consume(used);
      wholeGot_ = whole_.size() - p.get().body().size;
      p.get().body().data = nullptr;
      if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) {
        writeSimple(c_, ec == bhttp::error::header_limit ? 431 : 400);
        return Next::linger;
      }
      if (wholeGot_ > static_cast<size_t>(wholeLimit_)) {  // chunks beyond what the route takes
        writeSimple(c_, 413);
        return Next::linger;
      }
      if (used > 0 && in_.size() > 0 && !p.is_done()) continue;
    }
    if (p.is_done()) break;
    if (c_.timedOut()) {
      writeSimple(c_, 408);
      return Next::linger;
    }
    if (c_.closing()) return Next::close;
    auto r = in_.fill(c_);
    if (!r.ok() && r.error().is(ErrWouldBlock)) return Next::read;
    if (!r.ok() && r.error().is(ErrInputTooLarge)) {
      writeSimple(c_, 431);
      return Next::linger;
    }
    if (!r.ok() || *r == 0) return Next::close;  // the client went away
  }
  readingBody_ = false;
  bodyRead_ = true;
  whole_.resize(wholeGot_);
  c_.clearDeadline();
  return Next::again;
}

Next H1Session::runRequest() {
  Parser& p = *p_;
  auto& msg = p.get();
  bool expect = !http10_ && equalFold(req_.headers.get("Expect"), "100-continue");
  H1Writer w(c_, req_.method == "HEAD", http10_, msg.keep_alive() && !c_.closing());
  H1Body body(c_, in_, p, expect, w, std::exchange(bodyRead_, false) ? &whole_ : nullptr);
  req_.setBody(&body);
  {
    struct SlotGuard {
      Conn& c;
      bool anonymous;
      bool held;
      ~SlotGuard() {
        if (held) c.server().endHandler(c.ip(), anonymous);
      }
    } guard{c_, anonymous_, std::exchange(slot_, false)};
    c_.handler()(w, req_);
  }
  if (req_.deferred() && w.status() == 0) {
    // A quick handler that would have waited: it runs again on a thread of its own.
    req_.runOnLoop(false);
    return toThread();
  }

  // Decide before the reply is finished whether the connection can carry another
  // request: an unread body must be skipped, which is only worth it when it is short
  // (and never for one the handler refused).
  if (!body.done()) {
    if (body.failed() || body.refused()) {
      w.closeAfter();
    } else if (body.expectsContinue() && !body.continueSent()) {
      w.closeAfter();  // the client may never send the body it announced
    } else {
      auto rem = body.remaining();
      if (!rem || *rem > kMaxDiscard) w.closeAfter();
    }
  }
  w.finish();
  if (body.malformed()) return Next::linger;  // so that the client reads the refusal
  if (w.broken() || body.failed()) return Next::close;
  if (!body.done() && w.keepAlive() && !body.discard(kMaxDiscard)) w.closeAfter();
  if (c_.drain()) return Next::close;  // a thread hands the connection back with nothing queued
  if (!w.keepAlive()) return Next::linger;
  c_.setDeadline(Conn::Clock::now() + c_.server().limits().headerTimeout);
  p_.reset();  // the next request gets a parser of its own
  std::string().swap(whole_);
  return Next::again;
}

}  // namespace

std::unique_ptr<Session> makeHttp1(Conn& c) { return std::make_unique<H1Session>(c); }

}  // namespace tarrow::http
