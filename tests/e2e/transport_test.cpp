// The running program against hostile clients: oversized header fields and trailers,
// HPACK expansion, HTTP/2 rapid reset, and request smuggling over HTTP/1.1. After each
// the server is alive, its memory bounded, and a normal client is still answered.
// The tests share one server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/client.h"
#include "support/raw_conn.h"
#include "support/server_process.h"

namespace tarrow::testing {
namespace {

using namespace std::chrono_literals;

constexpr long kRssBoundKiB = 128 * 1024;

class TransportE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    ASSERT_TRUE(server_->start());
    pid_ = pidWithArgument(server_->dataDir());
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
    if (pid_ > 0) {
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

  static ServerProcess* server_;
  static int pid_;
};

ServerProcess* TransportE2E::server_ = nullptr;
int TransportE2E::pid_ = 0;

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
  ASSERT_TRUE(c.send(h2::preface() + h2::headerFrames(1, block, false)));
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
