// The running program against hostile clients: oversized header fields and trailers,
// HPACK expansion, HTTP/2 rapid reset and floods of frames, body lengths that do not
// fit, and request smuggling over HTTP/1.1; and many uploads at once on one HTTP/2
// connection. After each the server is alive, its memory bounded, and a normal client
// is still answered. The tests share one server, but for the floods, which each need
// a log of their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/client.h"
#include "support/raw_conn.h"
#include "support/server_process.h"
#include "support/session.h"

namespace tarrow::testing {
namespace {

using namespace std::chrono_literals;

constexpr long kRssBoundKiB = 128 * 1024;

// A sanitized build keeps freed memory in quarantine and starts far larger: memory
// bounds are checked on the normal build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCheckRss = false;
#else
constexpr bool kCheckRss = true;
#endif

class TransportE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    ASSERT_TRUE(server_->start());
    pid_ = pidWithArgument(server_->dataDir());
    creds_ = signIn(server_->baseURL());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // The server still runs and answers a ping over both protocols.
  void expectServing() {
    ASSERT_TRUE(server_->running()) << server_->log();
    for (Proto p : {Proto::http1, Proto::http2}) {
      auto r = get(server_->baseURL() + "/api/v1/ping", p);
      EXPECT_EQ(r.status, 200) << protoName(p) << " " << r.error;
    }
    if (pid_ > 0 && kCheckRss) {
      EXPECT_LT(rssKiB(pid_), kRssBoundKiB);
    }
  }

  // The HTTP/1.1 reply to `request` on a connection of its own, read until it closes.
  std::string http1(const std::string& request) {
    RawConn c;
    EXPECT_TRUE(c.open(server_->port(), "http/1.1"));
    c.send(request);
    std::string got = c.read(10s);
    EXPECT_TRUE(c.closed()) << "the connection stayed open after: " << got.substr(0, 200);
    return got;
  }

  // The frames the server sends on a raw HTTP/2 connection until `done` holds for
  // them, or the connection closes, or 5 s pass.
  static std::vector<h2::Frame> framesUntil(RawConn& c, const std::function<bool(const std::vector<h2::Frame>&)>& done) {
    std::string got = c.readUntil([&](const std::string& g) { return done(h2::parseFrames(g)); }, 5s);
    return h2::parseFrames(got);
  }

  static ServerProcess* server_;
  static int pid_;
  static Credentials creds_;
};

ServerProcess* TransportE2E::server_ = nullptr;
int TransportE2E::pid_ = 0;
Credentials TransportE2E::creds_;

// The error code of the RST_STREAM the server sent on `stream`, or -1.
int64_t resetCode(const std::vector<h2::Frame>& frames, uint32_t stream) {
  for (const auto& f : frames) {
    if (f.type != h2::RST_STREAM || f.stream != stream || f.payload.size() != 4) continue;
    int64_t code = 0;
    for (char ch : f.payload) code = (code << 8) | static_cast<unsigned char>(ch);
    return code;
  }
  return -1;
}

// Fields of 65,534 bytes and more once ended the process from inside the HTTP/1.1
// parser; a header section beyond 64 KiB is answered 431.
TEST_F(TransportE2E, OversizedHeaderFieldsAreRefusedWith431) {
  std::string big(65534, 'a');
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"value", "GET /api/v1/ping HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n"},
      {"name", "GET /api/v1/ping HTTP/1.1\r\nHost: x\r\n" + big + ": 1\r\n\r\n"},
      {"many fields", "GET /api/v1/ping HTTP/1.1\r\nHost: x\r\n" + [] {
         std::string s;
         for (int i = 0; i < 3000; ++i) s += "X-" + std::to_string(i) + ": " + std::string(30, 'v') + "\r\n";
         return s;
       }() + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got = http1(c.request);
    EXPECT_EQ(got.rfind("HTTP/1.1 431 ", 0), 0u) << got.substr(0, 100);
  }
  expectServing();
}

TEST_F(TransportE2E, OversizedTrailerEndsOnlyThatRequest) {
  std::string big(65534, 'a');
  for (const std::string& trailer : {"X-Big: " + big + "\r\n", big + ": 1\r\n"}) {
    std::string got = http1(
        "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n" + trailer + "\r\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 4", 0), 0u) << got.substr(0, 100);
  }
  expectServing();
}

// The body of a request with a transfer coding the server does not frame must never
// run as a second request; an HTTP/1.1 request needs exactly one Host.
TEST_F(TransportE2E, UnsafeFramingIsRefusedAndTheConnectionClosed) {
  const std::string smuggled = "GET /api/v1/ping HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* headers;
    const char* status;
  } cases[] = {
      {"Transfer-Encoding: xchunked\r\n", "400"},
      {"Transfer-Encoding: chunked, identity\r\n", "400"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", "400"},
      {"Transfer-Encoding: gzip, chunked\r\n", "501"},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    std::string got =
        http1(std::string("POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\n") + c.headers + "\r\n" + smuggled);
    EXPECT_EQ(got.rfind(std::string("HTTP/1.1 ") + c.status + " ", 0), 0u) << got.substr(0, 100);
    EXPECT_EQ(countOf(got, "HTTP/1.1 "), 1) << "the body ran as a request";
  }
  struct HostCase {
    const char* what;
    std::string request;
  } hosts[] = {
      {"no Host", "GET /api/v1/ping HTTP/1.1\r\n\r\n"},
      {"two Hosts", "GET /api/v1/ping HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
  };
  for (const auto& h : hosts) {
    SCOPED_TRACE(h.what);
    EXPECT_EQ(http1(h.request).rfind("HTTP/1.1 400 ", 0), 0u);
  }
  // HTTP/1.0 has no Host requirement; a correct chunked body is served.
  RawConn c;
  ASSERT_TRUE(c.open(server_->port(), "http/1.1"));
  c.send("GET /api/v1/ping HTTP/1.0\r\n\r\n");
  EXPECT_EQ(c.read(10s).rfind("HTTP/1.0 200 ", 0), 0u);
  expectServing();
}

// One literal field in the dynamic table, then tens of thousands of one-byte
// references to it: ~140 KB of header block that decodes to half a gigabyte.
TEST_F(TransportE2E, Http2HeaderListBeyondItsLimitIsRefused) {
  RawConn c;
  ASSERT_TRUE(c.open(server_->port(), "h2"));
  std::string block = h2::requestBlock("POST", "/api/v1/auth/login") + h2::literal("x-a", std::string(4000, 'v'), true);
  block.append(130000, '\xbe');  // indexed: the first dynamic table entry
  // The server may end the connection before the whole block is in: the send may fail.
  c.send(h2::preface() + h2::headerFrames(1, block, false));
  std::string got;
  for (int i = 0; i < 20 && !c.closed(); ++i) {
    got += c.read(250ms);
    auto frames = h2::parseFrames(got);
    if (h2::statusOf(frames, 1) || h2::goawayCode(frames) >= 0) break;
  }
  auto frames = h2::parseFrames(got);
  int status = h2::statusOf(frames, 1);
  EXPECT_TRUE(status == 431 || h2::goawayCode(frames) >= 0) << "status " << status;
  // A single field too large for the list is refused the same way.
  RawConn d;
  ASSERT_TRUE(d.open(server_->port(), "h2"));
  ASSERT_TRUE(d.send(h2::preface() + h2::headerFrames(1, h2::requestBlock("GET", "/api/v1/ping") +
                                                            h2::literal("x-big", std::string(65534, 'a'), false),
                                                     true)));
  got.clear();
  for (int i = 0; i < 20 && !d.closed() && !h2::statusOf(h2::parseFrames(got), 1); ++i) got += d.read(250ms);
  EXPECT_EQ(h2::statusOf(h2::parseFrames(got), 1), 431);
  expectServing();
}

// HEADERS and RST_STREAM in a loop on a body-reading route: the server ends the
// connection with GOAWAY(ENHANCE_YOUR_CALM), and its threads and memory stay bounded.
TEST_F(TransportE2E, Http2RapidResetEndsInGoaway) {
  RawConn c;
  ASSERT_TRUE(c.open(server_->port(), "h2"));
  ASSERT_TRUE(c.send(h2::preface()));
  const std::string block = h2::requestBlock("POST", "/api/v1/auth/login");
  std::string got;
  uint32_t id = 1;
  int batches = 0;
  for (; batches < 1000 && !c.closed(); ++batches) {
    std::string burst;
    for (int i = 0; i < 100; ++i, id += 2) burst += h2::headerFrames(id, block, false) + h2::rstStream(id, 8);
    if (!c.send(burst)) break;
    got += c.read(1ms);
    if (h2::goawayCode(h2::parseFrames(got)) >= 0) break;
  }
  got += c.read(2s);
  EXPECT_EQ(h2::goawayCode(h2::parseFrames(got)), 11) << "after " << batches << " bursts of 100";
  EXPECT_TRUE(c.closed());
  if (pid_ > 0) {
    EXPECT_LT(threadCount(pid_), 100);
  }
  expectServing();
}

// A header block in more CONTINUATION frames than any real request needs is a flood:
// the connection ends with GOAWAY(ENHANCE_YOUR_CALM) and a line in the log, not in
// silence.
TEST_F(TransportE2E, Http2ContinuationFloodEndsInGoawayAndIsLogged) {
  RawConn c;
  ASSERT_TRUE(c.open(server_->port(), "h2"));
  std::string out = h2::preface() + h2::frame(1, 0, 1, h2::requestBlock("GET", "/api/v1/ping"));
  for (int i = 0; i < 64; ++i) out += h2::frame(9, 0, 1, h2::literal("x-c", std::string(100, 'c'), false));
  ASSERT_TRUE(c.send(out));
  std::string got = c.readUntil([](const std::string& g) { return h2::goawayCode(h2::parseFrames(g)) >= 0; }, 5s);
  EXPECT_EQ(h2::goawayCode(h2::parseFrames(got)), 11);
  EXPECT_TRUE(eventually([&] { return server_->log().find("protocol error or flood") != std::string::npos; }))
      << server_->log();
  expectServing();
}

}  // namespace
}  // namespace tarrow::testing

namespace tarrow::testing {
namespace {

// A body length that does not fit in 63 bits, announced or as a chunk size, is refused
// at once with 400 and the connection closed; none of the body is waited for. Over
// HTTP/2 the library refuses such a Content-Length as a malformed request: the stream
// is reset (PROTOCOL_ERROR) at once and the connection goes on.
TEST_F(TransportE2E, LengthsBeyond63BitsAreRefusedAtOnce) {
  const std::string login = "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  const std::string upload = "POST /api/v1/images?name=x HTTP/1.1\r\nHost: x\r\n" + creds_.tech + "\r\n";
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"Content-Length 2^63", login + "Content-Length: 9223372036854775808\r\n\r\n{}"},
      {"Content-Length 2^64", login + "Content-Length: 18446744073709551616\r\n\r\n{}"},
      {"Content-Length 2^63 on an upload", upload + "Content-Length: 9223372036854775808\r\n\r\nabc"},
      {"chunk size 2^63", login + "Transfer-Encoding: chunked\r\n\r\n8000000000000000\r\n{}"},
      {"chunk size beyond 64 bits on an upload", upload + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\nabc"},
      {"chunk size 2^63 after a first chunk, upload", upload + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n8000000000000000\r\nabc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto started = std::chrono::steady_clock::now();
    std::string got = http1(c.request);
    EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << got.substr(0, 200);
    EXPECT_EQ(countOf(got, "HTTP/1.1 "), 1) << got.substr(0, 400);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the server waited for the body";
  }
  RawConn c;
  ASSERT_TRUE(c.open(server_->port(), "h2"));
  ASSERT_TRUE(c.send(h2::preface() +
                     h2::headerFrames(1, h2::requestBlock("POST", "/api/v1/auth/login") +
                                             h2::literal("content-length", "9223372036854775808", false),
                                      false) +
                     h2::headerFrames(3, h2::requestBlock("GET", "/api/v1/ping"), true)));
  auto frames = framesUntil(c, [](const auto& f) { return resetCode(f, 1) >= 0 && h2::statusOf(f, 3); });
  EXPECT_EQ(resetCode(frames, 1), 1);
  EXPECT_EQ(h2::statusOf(frames, 1), 0);
  EXPECT_EQ(h2::statusOf(frames, 3), 200);
  expectServing();
}

// A Content-Length beyond what a small JSON route takes is answered 413 before the
// handler runs, none of the body waited for: HTTP/1.1 closes the connection after the
// reply (no 100 Continue is sent); HTTP/2 drops a short rest as it comes (a client that
// sends it whole still reads the reply) and resets the stream after the reply when the
// rest is long. Upload routes take any length.
TEST_F(TransportE2E, SmallRoutesRefuseLargerBodiesWith413) {
  struct Route {
    const char* path;
    int64_t limit;
  } routes[] = {
      {"/api/v1/auth/setup", 64 << 10}, {"/api/v1/auth/login", 64 << 10}, {"/api/v1/auth/password", 64 << 10},
      {"/api/v1/techs", 64 << 10},      {"/api/v1/captures", 64 << 10},   {"/api/v1/storage", 64 << 10},
      {"/api/v1/profiles", 1 << 20},    {"/api/v1/events", 1 << 20},
  };
  for (const auto& r : routes) {
    SCOPED_TRACE(r.path);
    for (bool expect : {false, true}) {
      std::string got = http1(std::string("POST ") + r.path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
                              (expect ? "Expect: 100-continue\r\n" : "") +
                              "Content-Length: " + std::to_string(r.limit + 1) + "\r\n\r\n{");
      EXPECT_EQ(got.rfind("HTTP/1.1 413 ", 0), 0u) << got.substr(0, 200);
      EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos);
      EXPECT_NE(got.find("request body too large"), std::string::npos);
    }
    // A client that sends the body whole reads the refusal; at the limit the handler
    // takes the body and decides for itself.
    for (Proto p : {Proto::http1, Proto::http2}) {
      for (int64_t len : {r.limit + 1, r.limit}) {
        Reply got = callAs(server_->baseURL(), p, "POST", r.path, std::string(static_cast<size_t>(len), ' '),
                           creds_.admin, {"Content-Type: application/json"});
        EXPECT_EQ(got.status == 413, len > r.limit) << protoName(p) << " " << len << ": " << got.status << " " << got.error;
        EXPECT_NE(got.status, 0) << protoName(p) << " " << got.error;
      }
    }
  }
  // HTTP/2, no body sent: the reply at once; a long rest is cut off by a reset
  // (NO_ERROR: stop sending, the reply stands). The connection serves the next stream.
  RawConn c;
  ASSERT_TRUE(c.open(server_->port(), "h2"));
  auto post = [](uint32_t id, const char* length) {
    return h2::headerFrames(id, h2::requestBlock("POST", "/api/v1/auth/login") + h2::literal("content-length", length, false),
                            false);
  };
  ASSERT_TRUE(c.send(h2::preface() + post(1, "65537") + post(3, "1000000000")));
  auto frames = framesUntil(c, [](const auto& f) { return h2::statusOf(f, 1) && resetCode(f, 3) >= 0; });
  EXPECT_EQ(h2::statusOf(frames, 1), 413);
  EXPECT_EQ(h2::statusOf(frames, 3), 413);
  EXPECT_EQ(resetCode(frames, 1), -1);
  EXPECT_EQ(resetCode(frames, 3), 0);
  ASSERT_TRUE(c.send(h2::headerFrames(5, h2::requestBlock("GET", "/api/v1/ping"), true)));
  frames = framesUntil(c, [](const auto& f) { return h2::statusOf(f, 5) != 0; });
  EXPECT_EQ(h2::statusOf(frames, 5), 200);
  // An upload route has no such limit.
  for (Proto p : {Proto::http1, Proto::http2}) {
    Reply log = callAs(server_->baseURL(), p, "POST", "/api/v1/logs?serial=S&session=big", std::string(2 << 20, 'l'),
                       creds_.tech);
    EXPECT_EQ(log.status, 204) << protoName(p) << " " << log.body;
  }
  expectServing();
}

// HEADERS that open a request on a stream id below one the client has used is a
// connection error (PROTOCOL_ERROR); trailers on a stream it opened earlier are not.
TEST_F(TransportE2E, Http2RequestOnALowerStreamIdIsAProtocolError) {
  const std::string ping = h2::requestBlock("GET", "/api/v1/ping");
  for (std::vector<uint32_t> order : {std::vector<uint32_t>{5, 3}, std::vector<uint32_t>{1, 5, 3}}) {
    SCOPED_TRACE(std::to_string(order.front()) + "..." + std::to_string(order.back()));
    RawConn c;
    ASSERT_TRUE(c.open(server_->port(), "h2"));
    std::string out = h2::preface();
    for (uint32_t id : order) out += h2::headerFrames(id, ping, true);
    ASSERT_TRUE(c.send(out));
    auto frames = framesUntil(c, [](const auto& f) { return h2::goawayCode(f) >= 0; });
    EXPECT_EQ(h2::goawayCode(frames), 1);
    EXPECT_EQ(h2::statusOf(frames, 3), 0) << "the request on the lower id ran";
  }
  // Stream 1 sends its body's end as trailers after stream 3 has opened.
  RawConn c;
  ASSERT_TRUE(c.open(server_->port(), "h2"));
  ASSERT_TRUE(c.send(h2::preface() + h2::headerFrames(1, h2::requestBlock("POST", "/api/v1/auth/login"), false) +
                     h2::frame(h2::DATA, 0, 1, "{}") + h2::headerFrames(3, ping, true) +
                     h2::headerFrames(1, h2::literal("x-trailer", "1", false), true)));
  auto frames = framesUntil(c, [](const auto& f) { return h2::statusOf(f, 1) && h2::statusOf(f, 3); });
  EXPECT_EQ(h2::goawayCode(frames), -1);
  EXPECT_NE(h2::statusOf(frames, 1), 0);
  EXPECT_EQ(h2::statusOf(frames, 3), 200);
}

// Fifty uploads of 2 MiB at once on one HTTP/2 connection, over 100 MiB together:
// far more than the connection's receive window, which must come back as each
// upload's handler reads.
TEST_F(TransportE2E, ManyHttp2UploadsOnOneConnectionAllComplete) {
  auto results = concurrentHttp2Uploads(server_->baseURL() + "/api/v1/images?name=many", 50, 2 << 20, {creds_.tech}, 60s);
  int created = 0;
  for (const auto& r : results) {
    if (r.status == 201) ++created;
    else ADD_FAILURE() << r.status << " " << r.body;
  }
  EXPECT_EQ(created, 50);
  expectServing();
}

// Frames that make no progress, sent in a loop on one connection: the server ends it
// with GOAWAY(ENHANCE_YOUR_CALM) after a bounded count, and says so in its log. The
// log lines are rate-limited per kind, so each flood gets a server of its own.
TEST(TransportFloods, FramesWithoutProgressEndInGoawayAndAreLogged) {
  constexpr int kBound = 20000;  // the budget, and input already read when it ran out
  const std::string open = h2::headerFrames(1, h2::requestBlock("POST", "/api/v1/auth/login"), false);
  const std::string ping = h2::frame(h2::PING, 0, 0, std::string(8, 'p'));
  struct Case {
    const char* what;
    std::string setup, frame;
    int perBurst;
  } cases[] = {
      {"WINDOW_UPDATE", "", h2::frame(h2::WINDOW_UPDATE, 0, 0, h2::u32(1)), 100},
      {"empty DATA", open, h2::frame(h2::DATA, 0, 1, ""), 100},
      {"PRIORITY", "", h2::frame(h2::PRIORITY, 0, 3, h2::u32(0) + "\x10"), 100},
      {"PING", "", ping, 100},
      // Slow enough that the acks never pile up (which the library catches itself).
      {"PING, acks read as they come", "", ping, 10},
      {"SETTINGS", "", h2::frame(h2::SETTINGS, 0, 0, ""), 100},
      {"CONTINUATION", h2::frame(h2::HEADERS, 0, 1, h2::requestBlock("GET", "/api/v1/ping")),
       h2::frame(h2::CONTINUATION, 0, 1, ""), 100},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ServerProcess server;
    ASSERT_TRUE(server.start());
    RawConn c;
    ASSERT_TRUE(c.open(server.port(), "h2"));
    ASSERT_TRUE(c.send(h2::preface() + k.setup));
    std::string burst;
    for (int i = 0; i < k.perBurst; ++i) burst += k.frame;
    std::string got;
    for (int sent = 0; sent < kBound && c.send(burst); sent += k.perBurst) {
      got += c.read(1ms);
      if (h2::goawayCode(h2::parseFrames(got)) >= 0) break;
    }
    got += c.readUntil([](const std::string& g) { return h2::goawayCode(h2::parseFrames(g)) >= 0; }, 5s);
    EXPECT_EQ(h2::goawayCode(h2::parseFrames(got)), 11) << "after " << kBound << " frames";
    EXPECT_TRUE(eventually([&] { return server.log().find("HTTP/2 connections ended") != std::string::npos; }))
        << server.log();
    EXPECT_EQ(get(server.baseURL() + "/api/v1/ping", Proto::http2).status, 200);
  }
}

}  // namespace
}  // namespace tarrow::testing
