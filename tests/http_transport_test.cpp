// The transport with test handlers: real TLS, real sockets, libcurl as the client,
// over HTTP/1.1 and HTTP/2.
#include "http/server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "http/h2_guard.h"
#include "http/reply_framing.h"
#include "support/client.h"
#include "support/raw_conn.h"
#include "tlsutil/tlsutil.h"

namespace tarrow::http {
namespace {

using tarrow::testing::Call;
using tarrow::testing::Proto;
using tarrow::testing::get;
using namespace std::chrono_literals;

// A gate a handler waits at until the test opens it (or a minute passes).
class Gate {
 public:
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 60s, [&] { return open_; });
  }
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Deterministic content: byte i of a stream is (i * 7 + i / 4096) & 0xff.
char patternByte(uint64_t i) { return static_cast<char>((i * 7 + i / 4096) & 0xff); }

struct Observed {
  std::mutex mu;
  std::condition_variable cv;
  std::string blockPeer, fastPeer;
  std::atomic<int> blockEntered{0}, slowEntered{0};
  Error uploadError;
  bool uploadFailed = false;
  bool downloadFailed = false;
};

class TransportTest : public ::testing::TestWithParam<Proto> {
 protected:
  void SetUp() override {
    auto id = tlsutil::generate({});
    ASSERT_TRUE(id.ok()) << id.error().message();
    auto ctx = makeServerContext(id->cert.chain, id->cert.key.get());
    ASSERT_TRUE(ctx.ok()) << ctx.error().message();
    server_ = std::make_unique<HttpsServer>([this](ResponseWriter& w, Request& r) { route(w, r); }, *ctx,
                                            [](const Request& r) { return r.path == "/fast"; }, limits_);
    ASSERT_FALSE(server_->listen("127.0.0.1:0"));
    serving_ = std::thread([this] { server_->serve(); });
    base_ = "https://127.0.0.1:" + std::to_string(server_->port());
  }

  void TearDown() override {
    gate_.open();
    if (server_) server_->shutdown(5s);
    if (serving_.joinable()) serving_.join();
  }

  void route(ResponseWriter& w, Request& r) {
    if (r.path == "/block") {
      {
        std::lock_guard lk(obs_.mu);
        obs_.blockPeer = r.remoteAddr;
      }
      ++obs_.blockEntered;
      obs_.cv.notify_all();
      gate_.wait();
      w.write("unblocked");
    } else if (r.path == "/fast") {
      std::lock_guard lk(obs_.mu);
      obs_.fastPeer = r.remoteAddr;
      w.write("fast");
    } else if (r.path == "/count") {
      // Reads the whole body and answers its length and a checksum of its bytes.
      // ?fill=1 reads with fill() and takes a short fill for the end, as the store does;
      // ?ahead=1 does the same with fillAhead() over three buffers, lending the next;
      // &reclaim=1 takes every other lent buffer back and fills another one instead;
      // ?slow=1 pauses after each read, so the client outruns the handler.
      const bool ahead = r.query().get("ahead") == "1", fill = ahead || r.query().get("fill") == "1",
                 reclaim = r.query().get("reclaim") == "1", slow = r.query().get("slow") == "1";
      uint64_t n = 0, bad = 0;
      constexpr size_t kPiece = 100000;
      std::vector<char> ring(3 * kPiece);
      struct Reclaim {  // a lent buffer must be taken back before it goes
        BodyReader& body;
        ~Reclaim() { body.reclaim(); }
      } reclaimLent{r.body()};
      for (size_t cur = 0, reads = 0;; ++reads) {
        char* buf = ring.data() + cur * kPiece;
        size_t next = (cur + 1) % 3;
        auto got = ahead  ? r.body().fillAhead(buf, kPiece, ring.data() + next * kPiece)
                   : fill ? r.body().fill(buf, kPiece)
                          : r.body().read(buf, kPiece);
        if (!got.ok()) {
          std::lock_guard lk(obs_.mu);
          obs_.uploadFailed = true;
          obs_.uploadError = got.error();
          obs_.cv.notify_all();
          return;
        }
        if (*got == 0) break;
        for (size_t i = 0; i < *got; ++i, ++n)
          if (buf[i] != patternByte(n)) ++bad;
        if (fill && *got < kPiece) break;
        if (slow) std::this_thread::sleep_for(1ms);
        if (ahead && reclaim && reads % 2 == 1) {
          r.body().reclaim();
          next = (next + 1) % 3;
        }
        cur = next;
      }
      w.write(std::to_string(n) + " " + std::to_string(bad));
    } else if (r.path == "/refuse") {
      w.writeHeader(400);
      w.write("refused without reading");
    } else if (r.path == "/stream") {
      // n bytes of the pattern in odd-sized writes; ?len=1 announces the length.
      uint64_t total = std::stoull(r.query().get("n"));
      if (r.query().get("len") == "1") w.header().set("Content-Length", std::to_string(total));
      w.header().set("Content-Type", "application/octet-stream");
      std::string chunk;
      for (uint64_t off = 0; off < total;) {
        size_t take = static_cast<size_t>(std::min<uint64_t>(total - off, 70001));
        chunk.resize(take);
        for (size_t i = 0; i < take; ++i) chunk[i] = patternByte(off + i);
        if (!w.write(chunk)) {
          std::lock_guard lk(obs_.mu);
          obs_.downloadFailed = true;
          obs_.cv.notify_all();
          return;
        }
        off += take;
      }
    } else if (r.path == "/short") {
      // Announces more than it sends: the reply must not look complete. The body
      // outgrows a small reply so that it streams.
      w.header().set("Content-Length", "100000");
      w.write(std::string(50000, 's'));
    } else if (r.path == "/badlength") {
      w.header().set("Content-Length", "+5");  // not a length: never sent
      w.write("abc");
    } else if (r.path == "/long") {
      w.header().set("Content-Length", "5");
      bool ok = w.write("0123456789");
      w.header().set("X-Ignored", ok ? "accepted" : "refused");
    } else if (r.path == "/slow") {
      {
        std::lock_guard lk(obs_.mu);
        ++obs_.slowEntered;
      }
      obs_.cv.notify_all();
      std::this_thread::sleep_for(300ms);
      w.write("finished");
    } else {
      w.writeHeader(404);
    }
  }

  Call call(const std::string& path) {
    Call c;
    c.url = base_ + path;
    c.proto = GetParam();
    return c;
  }

  Limits limits_;
  std::unique_ptr<HttpsServer> server_;
  std::thread serving_;
  std::string base_;
  Gate gate_;
  Observed obs_;
};

TEST_P(TransportTest, BlockedHandlerDoesNotStallOtherConnections) {
  auto blocked = std::async(std::launch::async, [&] { return perform(call("/block")); });
  {
    std::unique_lock lk(obs_.mu);
    ASSERT_TRUE(obs_.cv.wait_for(lk, 10s, [&] { return obs_.blockEntered > 0; }));
  }
  auto fast = perform(call("/fast"));
  EXPECT_EQ(fast.status, 200);
  EXPECT_EQ(fast.body, "fast");
  EXPECT_EQ(blocked.wait_for(0s), std::future_status::timeout) << "the blocked request ended early";
  gate_.open();
  auto b = blocked.get();
  EXPECT_EQ(b.body, "unblocked");
}

void blockedStreamDoesNotStallOtherStreams(bool upload) {
  constexpr curl_off_t kUpload = 256 << 20;
  auto id = tlsutil::generate({});
  ASSERT_TRUE(id.ok());
  Gate gate;
  std::mutex mu;
  std::vector<std::string> peers;
  std::atomic<bool> blockedIn{false};
  auto ctx = makeServerContext(id->cert.chain, id->cert.key.get());
  ASSERT_TRUE(ctx.ok());
  HttpsServer server(
      [&](ResponseWriter& w, Request& r) {
        {
          std::lock_guard lk(mu);
          peers.push_back(r.remoteAddr);
        }
        if (r.path == "/block") {
          static char buf[1 << 20];
          uint64_t n = 0;
          auto got = r.body().fill(buf, sizeof buf);
          if (got) n += *got;
          blockedIn = true;
          gate.wait();
          while (got && *got > 0) {
            got = r.body().read(buf, sizeof buf);
            if (got) n += *got;
          }
          if (!got) n = 0;
          w.write(r.path + (n ? " " + std::to_string(n) : ""));
          return;
        }
        w.write(r.path);
      },
      *ctx);
  ASSERT_FALSE(server.listen("127.0.0.1:0"));
  std::thread serving([&] { server.serve(); });
  std::string base = "https://127.0.0.1:" + std::to_string(server.port());

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  std::string bodies[2];
  auto easy = [&](const std::string& path, std::string* out) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, (base + path).c_str());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, out);
    return h;
  };
  CURL* slow = easy("/block", &bodies[0]);
  curl_off_t sent = 0;
  if (upload) {  // a body far larger than any buffer or window of the server
    curl_easy_setopt(slow, CURLOPT_POST, 1L);
    curl_easy_setopt(slow, CURLOPT_POSTFIELDSIZE_LARGE, kUpload);
    curl_easy_setopt(slow, CURLOPT_READFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
      auto* sent = static_cast<curl_off_t*>(u);
      size_t take = static_cast<size_t>(std::min<curl_off_t>(static_cast<curl_off_t>(s * n), kUpload - *sent));
      std::memset(p, 'u', take);
      *sent += static_cast<curl_off_t>(take);
      return take;
    });
    curl_easy_setopt(slow, CURLOPT_READDATA, &sent);
  }
  CURL* quick = easy("/quick", &bodies[1]);
  curl_multi_add_handle(multi, slow);
  auto until = std::chrono::steady_clock::now() + 20s;
  int running = 1;
  // Start the first stream and wait until its handler is blocked.
  while (!blockedIn && std::chrono::steady_clock::now() < until) {
    curl_multi_perform(multi, &running);
    curl_multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  ASSERT_TRUE(blockedIn);
  curl_multi_add_handle(multi, quick);
  bool quickDone = false;
  while (!quickDone && std::chrono::steady_clock::now() < until) {
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left))
      if (m->msg == CURLMSG_DONE && m->easy_handle == quick) quickDone = true;
    curl_multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  EXPECT_TRUE(quickDone) << "the second stream waited for the blocked one";
  EXPECT_EQ(bodies[1], "/quick");
  EXPECT_TRUE(bodies[0].empty());
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0], peers[1]) << "the two requests did not share a connection";
  }
  gate.open();
  while (running && std::chrono::steady_clock::now() < until) {
    curl_multi_perform(multi, &running);
    curl_multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  EXPECT_EQ(bodies[0], upload ? "/block " + std::to_string(kUpload) : "/block");
  curl_multi_remove_handle(multi, slow);
  curl_multi_remove_handle(multi, quick);
  curl_easy_cleanup(slow);
  curl_easy_cleanup(quick);
  curl_multi_cleanup(multi);
  server.shutdown(5s);
  serving.join();
}

// A server of a test's own (handler, dispatch, limits) on a fresh identity, serving
// until the end of its scope.
class OwnServer {
 public:
  explicit OwnServer(Handler h, std::function<Dispatch(const Request&)> dispatch = nullptr, Limits limits = {}) {
    auto id = tlsutil::generate({});
    if (!id.ok()) throw std::runtime_error(id.error().message());
    auto ctx = makeServerContext(id->cert.chain, id->cert.key.get());
    if (!ctx.ok()) throw std::runtime_error(ctx.error().message());
    server_ = std::make_unique<HttpsServer>(std::move(h), *ctx, std::move(dispatch), limits);
    if (Error e = server_->listen("127.0.0.1:0")) throw std::runtime_error(e.message());
    serving_ = std::thread([this] { server_->serve(); });
  }
  ~OwnServer() {
    server_->shutdown(5s);
    serving_.join();
  }
  int port() const { return server_->port(); }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port()); }

 private:
  std::unique_ptr<HttpsServer> server_;
  std::thread serving_;
};

// Two streams on one HTTP/2 connection: the second completes while the first's
// handler is blocked, also when the first is an upload whose handler has begun to read
// its body and then stops while the client keeps sending.
TEST(Http2Multiplexing, BlockedStreamDoesNotStallOtherStreams) {
  for (bool upload : {false, true}) {
    SCOPED_TRACE(upload ? "blocked mid-upload" : "blocked without a body");
    blockedStreamDoesNotStallOtherStreams(upload);
  }
}

// Many uploads at once on one HTTP/2 connection, each read in whole buffers as the store
// reads: together they outgrow the connection's receive window many times over, while
// each one alone stays below the batch in which a reader gives its window back.
TEST(Http2Multiplexing, ManyUploadsOnOneConnectionAllComplete) {
  constexpr int kUploads = 50;
  constexpr int64_t kSize = 2 << 20;
  std::mutex mu;
  std::set<std::string> peers;
  OwnServer server(
      [&](ResponseWriter& w, Request& r) {
        {
          std::lock_guard lk(mu);
          peers.insert(r.remoteAddr);
        }
        auto buf = std::make_unique<char[]>(1 << 20);
        uint64_t n = 0;
        for (;;) {
          auto got = r.body().fill(buf.get(), 1 << 20);
          if (!got) return w.writeHeader(500);
          n += *got;
          if (*got < (1 << 20)) break;
        }
        w.write(std::to_string(n));
      });
  const std::string url = server.base() + "/up";
  auto results = testing::concurrentHttp2Uploads(url, kUploads, kSize, {}, 30s);
  int done = 0;
  for (const auto& r : results)
    if (r.status == 200 && r.body == std::to_string(kSize)) ++done;
  EXPECT_EQ(done, kUploads) << "uploads stalled";
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(peers.size(), 1u) << "the uploads did not share one connection";
  }
}

// The frame guard reads frame headers however the input is cut, refuses a request on
// a stream id the client skipped over (but not trailers on one it opened), and finds
// a flood by the count of frames without progress.
TEST(FrameGuard, StreamIdsAndFloods) {
  namespace h2 = testing::h2;
  auto headers = [](uint32_t id) { return h2::frame(h2::HEADERS, h2::END_HEADERS, id, "x"); };
  struct Case {
    const char* what;
    std::vector<uint32_t> streams;
    uint32_t bad;
  } cases[] = {
      {"in order", {1, 3, 5}, 0},
      {"trailers on an open stream", {1, 3, 1}, 0},
      {"ids skipped, none reused", {1, 7, 9}, 0},
      {"a lower id after a higher one", {5, 3}, 3},
      {"an id skipped over", {1, 5, 3}, 3},
      {"the first id skipped over", {3, 1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string in = h2::preface();
    for (uint32_t id : c.streams) in += headers(id);
    for (size_t step : {in.size(), size_t{1}, size_t{7}}) {  // whole, byte by byte, odd cuts
      FrameGuard g;
      size_t passed = 0;
      for (size_t i = 0; i < in.size() && !g.badStream(); i += step) {
        size_t k = std::min(step, in.size() - i);
        size_t pass = g.scan(reinterpret_cast<const uint8_t*>(in.data() + i), k);
        passed += pass;
        if (pass < k) break;
      }
      EXPECT_EQ(g.badStream(), c.bad) << "step " << step;
      if (c.bad) {  // what came before it passes; its header never does whole
        size_t at = in.size() - headers(c.bad).size();
        EXPECT_GE(passed, at) << "step " << step;
        EXPECT_LT(passed, at + 9) << "the bad frame reached the library, step " << step;
      }
    }
  }
  // A budget of frames without progress; progress gives some back.
  auto feed = [](FrameGuard& g, const std::string& s) { g.scan(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  const auto now = FrameGuard::Clock::now();
  const std::string ping = h2::frame(h2::PING, 0, 0, std::string(8, 'p'));
  FrameGuard g(now);
  feed(g, h2::preface());
  for (int i = 0; i + 1 < static_cast<int>(FrameGuard::kBurst); ++i) feed(g, ping);
  EXPECT_FALSE(g.flooded(now));
  g.progress();
  for (int i = 0; i < static_cast<int>(FrameGuard::kProgress); ++i) feed(g, ping);
  EXPECT_FALSE(g.flooded(now));
  feed(g, ping);
  EXPECT_TRUE(g.flooded(now));
  EXPECT_EQ(g.lastFrameType(), "PING");
}

// Whole bodies arrive intact however the handler reads: in pieces, in full buffers
// (the last one short), or more slowly than the client sends.
TEST_P(TransportTest, StreamsUploadsOfKnownAndUnknownLength) {
  constexpr uint64_t kSize = 48ull << 20;
  struct Case {
    const char* name;
    bool known;
    std::string query;
  } cases[] = {
      {"Content-Length", true, ""},
      {"chunked / no length", false, ""},
      {"full buffers", true, "?fill=1"},
      {"full buffers, no length", false, "?fill=1"},
      {"handler slower than the client", true, "?slow=1"},
      {"next buffer lent, handler slower than the client", true, "?ahead=1&slow=1"},
      {"next buffer lent, no length", false, "?ahead=1"},
      {"lent buffers taken back with bytes in them", true, "?ahead=1&reclaim=1&slow=1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Call c = call("/count" + k.query);
    c.method = "POST";
    uint64_t sent = 0;
    c.bodyLength = k.known ? static_cast<int64_t>(kSize) : -1;
    c.bodySource = [&](char* buf, size_t n) -> long {
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, kSize - sent));
      for (size_t i = 0; i < take; ++i) buf[i] = patternByte(sent + i);
      sent += take;
      return static_cast<long>(take);
    };
    auto r = perform(c);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::to_string(kSize) + " 0");
  }
}

// A burst of small TLS records, more than the TLS layer's own buffer holds: the server
// reads the socket well ahead of it and must still see what it has read before it
// waits on the socket again. HTTP/1.1: pipelined requests, a record each; HTTP/2: one
// body as a DATA frame per byte, a record per frame.
TEST_P(TransportTest, BurstsOfTinyRecordsAreServedWhole) {
  using namespace tarrow::testing;
  RawConn c;
  ASSERT_TRUE(c.open(server_->port(), GetParam() == Proto::http1 ? "http/1.1" : "h2"));
  std::string got;
  if (GetParam() == Proto::http1) {
    // The burst waits behind a slow first request, so that the server finds all of it
    // at once. Sent before any reply is read: the replies (about 100 KiB) fit in the
    // sockets.
    constexpr int kRequests = 1001;
    ASSERT_TRUE(c.send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n"));
    for (int i = 1; i < kRequests; ++i) ASSERT_TRUE(c.send("GET /fast HTTP/1.1\r\nHost: a\r\n\r\n"));
    got = c.readUntil([&](const std::string& g) { return countOf(g, "HTTP/1.1 200") >= kRequests; }, 20s);
    EXPECT_EQ(countOf(got, "HTTP/1.1 200"), kRequests);
  } else {
    constexpr int kBytes = 60000;  // within the first window
    ASSERT_TRUE(c.send(h2::preface()));
    ASSERT_TRUE(c.send(h2::headerFrames(1, h2::requestBlock("POST", "/count"), false)));
    for (int i = 0; i < kBytes; ++i) {
      char ch = patternByte(i);
      ASSERT_TRUE(c.send(h2::frame(h2::DATA, i + 1 == kBytes ? h2::END_STREAM : 0, 1, std::string_view(&ch, 1))));
    }
    const std::string want = std::to_string(kBytes) + " 0";
    got = c.readUntil([&](const std::string& g) { return g.find(want) != std::string::npos; }, 20s);
    EXPECT_EQ(h2::statusOf(h2::parseFrames(got), 1), 200);
    EXPECT_NE(got.find(want), std::string::npos);
  }
}

TEST_P(TransportTest, StreamsDownloadsWithAndWithoutLength) {
  constexpr uint64_t kSize = 40ull << 20;
  for (const char* len : {"0", "1"}) {
    SCOPED_TRACE(std::string("len=") + len);
    Call c = call("/stream?n=" + std::to_string(kSize) + "&len=" + len);
    uint64_t got = 0, bad = 0;
    c.sink = [&](const char* p, size_t n) {
      for (size_t i = 0; i < n; ++i, ++got)
        if (p[i] != patternByte(got)) ++bad;
      return true;
    };
    auto r = perform(c);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(got, kSize);
    EXPECT_EQ(bad, 0u);
    if (std::string(len) == "1") {
      EXPECT_EQ(r.header("Content-Length"), std::to_string(kSize));
    }
    if (GetParam() == Proto::http1 && std::string(len) == "0") {
      EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
    }
  }
}

TEST_P(TransportTest, SmallRepliesCarryTheirLengthAndHeadSendsNoBody) {
  auto r = perform(call("/fast"));
  EXPECT_EQ(r.header("Content-Length"), "4");
  Call head = call("/fast");
  head.method = "HEAD";
  auto h = perform(head);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("Content-Length"), "4");
  EXPECT_EQ(h.body, "");
}

TEST_P(TransportTest, BodyNeverDiffersFromItsAnnouncedLength) {
  auto shortReply = perform(call("/short"));
  EXPECT_NE(shortReply.error, "") << "a truncated body was delivered as complete";
  auto longReply = perform(call("/long"));
  EXPECT_EQ(longReply.error, "");
  EXPECT_EQ(longReply.body, "01234");
  auto bad = perform(call("/badlength"));
  EXPECT_EQ(bad.error, "");
  EXPECT_EQ(bad.header("Content-Length"), "3");
  EXPECT_EQ(bad.body, "abc");
}

TEST(ReplyFraming, ContentLengthValues) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0}, {"42", 42}, {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt},
      {"", std::nullopt}, {"+5", std::nullopt}, {" 5", std::nullopt}, {"5 ", std::nullopt},
      {"-1", std::nullopt}, {"0x10", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseContentLength(c.text), c.want) << c.text;
}

// A handler that answers without reading a large body: the client gets the reply and
// the server goes on serving.
TEST_P(TransportTest, ReplyWithoutReadingTheBody) {
  Call c = call("/refuse");
  c.method = "POST";
  c.body.assign(8 << 20, 'x');
  // A rest this short is taken in and dropped, so the client sees the reply whether or
  // not it copes with being asked to stop sending.
  auto r = perform(c);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "refused without reading");
  EXPECT_EQ(perform(call("/fast")).body, "fast");
}

TEST_P(TransportTest, ClientGoingAwayFailsTheReplyWrite) {
  Call c = call("/stream?n=" + std::to_string(1ull << 34) + "&len=1");
  uint64_t got = 0;
  c.sink = [&](const char*, size_t n) {
    got += n;
    return got < (4 << 20);  // abort the transfer mid-reply
  };
  auto r = perform(c);
  EXPECT_NE(r.error, "");
  std::unique_lock lk(obs_.mu);
  EXPECT_TRUE(obs_.cv.wait_for(lk, 10s, [&] { return obs_.downloadFailed; }))
      << "the handler never learnt that the client went away";
}

// Whether the handler reads in pieces or in full buffers: a short fill would pass for
// the end of the body.
TEST_P(TransportTest, ClientGoingAwayFailsTheBodyRead) {
  for (const char* path : {"/count", "/count?fill=1", "/count?ahead=1"}) {
    SCOPED_TRACE(path);
    {
      std::lock_guard lk(obs_.mu);
      obs_.uploadFailed = false;
    }
    Call c = call(path);
    c.method = "POST";
    c.bodyLength = 100 << 20;
    uint64_t sent = 0;
    c.bodySource = [&](char* buf, size_t n) -> long {
      if (sent >= (4 << 20) + 12345) return -1;  // abort the transfer mid-body
      for (size_t i = 0; i < n; ++i) buf[i] = patternByte(sent + i);
      sent += n;
      return static_cast<long>(n);
    };
    auto r = perform(c);
    EXPECT_NE(r.error, "");
    std::unique_lock lk(obs_.mu);
    ASSERT_TRUE(obs_.cv.wait_for(lk, 10s, [&] { return obs_.uploadFailed; }))
        << "the handler never learnt that the client went away";
    EXPECT_FALSE(obs_.uploadError.message().empty());
  }
}

// Connections that wait (silent, mid-handshake, idle, halfway through a header, HTTP/2
// with no stream) are closed at once; a request in progress finishes; every connection
// has gone when shutdown returns.
TEST_P(TransportTest, ShutdownLetsRequestsFinishAndRefusesNewOnes) {
  testing::RawConn waiting[5];
  ASSERT_TRUE(waiting[0].open(server_->port(), ""));
  ASSERT_TRUE(waiting[1].open(server_->port(), ""));
  waiting[1].sendRaw(std::string("\x16\x03\x01\x02\x00\x01", 6));  // the start of a ClientHello
  ASSERT_TRUE(waiting[2].open(server_->port(), "http/1.1"));
  ASSERT_TRUE(waiting[3].open(server_->port(), "http/1.1"));
  waiting[3].send("GET /fast HTTP/1.1\r\nHost: x\r\n");
  ASSERT_TRUE(waiting[4].open(server_->port(), "h2"));
  waiting[4].send(testing::h2::preface());
  auto slow = std::async(std::launch::async, [&] { return perform(call("/slow")); });
  {
    // However long the handshake takes (a sanitized build is slow), the request must be
    // in its handler before the shutdown begins.
    std::unique_lock lk(obs_.mu);
    ASSERT_TRUE(obs_.cv.wait_for(lk, 10s, [&] { return obs_.slowEntered > 0; }));
  }
  Error e = server_->shutdown(5s);
  EXPECT_FALSE(e) << e.message();
  auto r = slow.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "finished");
  for (auto& w : waiting) {
    w.read(2s);
    EXPECT_TRUE(w.closed());
  }
  Call late = call("/fast");
  late.timeoutSeconds = 5;
  EXPECT_NE(perform(late).error, "");
}

TEST_P(TransportTest, ShutdownDeadlineClosesStuckRequests) {
  auto stuck = std::async(std::launch::async, [&] { return perform(call("/block")); });
  {
    std::unique_lock lk(obs_.mu);
    ASSERT_TRUE(obs_.cv.wait_for(lk, 10s, [&] { return obs_.blockEntered > 0; }));
  }
  Error e = server_->shutdown(200ms);
  EXPECT_TRUE(e);
  gate_.open();
  stuck.get();
}

// Short time limits and caps, so that they can be seen to act.
class LimitsTest : public TransportTest {
 protected:
  LimitsTest() {
    limits_.headerTimeout = 800ms;
    limits_.idleTimeout = 1000ms;
    limits_.maxHandlers = 2;
  }
};

TEST_F(LimitsTest, SlowHeadersAndIdleConnectionsAreClosed) {
  auto started = std::chrono::steady_clock::now();
  struct Case {
    const char* what;
    std::string alpn, send, expect;
  } cases[] = {
      {"no TLS handshake", "", "", ""},
      {"HTTP/1.1 silent", "http/1.1", "", ""},
      {"HTTP/1.1 header begun", "http/1.1", "GET /fast HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 408 "},
      {"HTTP/1.1 idle after a reply", "http/1.1", "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::RawConn conn;
    ASSERT_TRUE(conn.open(server_->port(), c.alpn));
    conn.send(c.send);
    std::string got = conn.read(5s);
    EXPECT_TRUE(conn.closed());
    EXPECT_EQ(got.substr(0, c.expect.size()), c.expect);
  }
  // HTTP/2: GOAWAY, then the close; once without any request, once idle after one.
  for (bool request : {false, true}) {
    SCOPED_TRACE(request ? "HTTP/2 idle after a reply" : "HTTP/2 silent");
    testing::RawConn conn;
    ASSERT_TRUE(conn.open(server_->port(), "h2"));
    std::string out = testing::h2::preface();
    if (request) out += testing::h2::headerFrames(1, testing::h2::requestBlock("GET", "/fast"), true);
    conn.send(out);
    auto frames = testing::h2::parseFrames(conn.read(5s));
    EXPECT_TRUE(conn.closed());
    EXPECT_EQ(testing::h2::goawayCode(frames), 0);
    if (request) {
      EXPECT_EQ(testing::h2::statusOf(frames, 1), 200);
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// No timer runs while a request is in progress: an upload and a download that pause
// for longer than both limits complete.
TEST_P(LimitsTest, PausedTransfersAreNotCutOff) {
  constexpr uint64_t kSize = 16ull << 20;
  Call up = call("/count");
  up.method = "POST";
  up.bodyLength = static_cast<int64_t>(kSize);
  uint64_t sent = 0;
  bool paused = false;
  up.bodySource = [&](char* buf, size_t n) -> long {
    if (!paused && sent >= kSize / 2) {
      paused = true;
      std::this_thread::sleep_for(1500ms);
    }
    size_t take = static_cast<size_t>(std::min<uint64_t>(n, kSize - sent));
    for (size_t i = 0; i < take; ++i) buf[i] = patternByte(sent + i);
    sent += take;
    return static_cast<long>(take);
  };
  auto r = perform(up);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.body, std::to_string(kSize) + " 0");

  Call down = call("/stream?n=" + std::to_string(kSize) + "&len=1");
  uint64_t got = 0;
  paused = false;
  down.sink = [&](const char*, size_t n) {
    got += n;
    if (!paused && got >= kSize / 4) {
      paused = true;
      std::this_thread::sleep_for(1500ms);
    }
    return true;
  };
  auto d = perform(down);
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(got, kSize);
}

// Beyond the handler cap a request is refused at once (503 with Retry-After, or
// REFUSED_STREAM); a quick request is still answered.
TEST_P(LimitsTest, HandlerCapRefusesNewRequests) {
  std::vector<std::future<testing::Reply>> held;
  for (int i = 0; i < 2; ++i) held.push_back(std::async(std::launch::async, [&] { return perform(call("/block")); }));
  {
    std::unique_lock lk(obs_.mu);
    ASSERT_TRUE(obs_.cv.wait_for(lk, 10s, [&] { return obs_.blockEntered == 2; }));
  }
  if (GetParam() == Proto::http1) {
    auto r = perform(call("/slow"));
    EXPECT_EQ(r.status, 503);
    EXPECT_FALSE(r.header("Retry-After").empty());
  } else {
    testing::RawConn conn;
    ASSERT_TRUE(conn.open(server_->port(), "h2"));
    conn.send(testing::h2::preface() + testing::h2::headerFrames(1, testing::h2::requestBlock("GET", "/slow"), true));
    std::string got;
    for (int i = 0; i < 20; ++i) {
      got += conn.read(100ms);
      if (!got.empty() && testing::h2::parseFrames(got).size() > 2) break;
    }
    bool refused = false;
    for (const auto& f : testing::h2::parseFrames(got))
      if (f.type == testing::h2::RST_STREAM && f.stream == 1 && f.payload == std::string("\0\0\0\x07", 4))
        refused = true;
    EXPECT_TRUE(refused) << "no REFUSED_STREAM";
  }
  EXPECT_EQ(perform(call("/fast")).body, "fast");
  gate_.open();
  for (auto& h : held) EXPECT_EQ(h.get().body, "unblocked");
  EXPECT_EQ(perform(call("/slow")).body, "finished");
}

// Connections that wait for bytes with no request in progress hold no thread: before
// the handshake, mid-handshake, idle, halfway through a header or a TLS record, HTTP/2
// with no stream.
TEST_F(LimitsTest, WaitingConnectionsHoldNoThread) {
  std::vector<std::unique_ptr<testing::RawConn>> conns;
  for (int i = 0; i < 200; ++i) {
    auto c = std::make_unique<testing::RawConn>();
    switch (i % 6) {
      case 0: ASSERT_TRUE(c->open(server_->port(), "")); break;
      case 1:
        ASSERT_TRUE(c->open(server_->port(), ""));
        c->send(std::string("\x16\x03\x01\x02\x00\x01", 6));  // the start of a ClientHello
        break;
      case 2: ASSERT_TRUE(c->open(server_->port(), "http/1.1")); break;
      case 3:
        ASSERT_TRUE(c->open(server_->port(), "http/1.1"));
        c->send("GET /fast HTTP/1.1\r\nHost: x\r\nX-Half: ");
        break;
      case 4:
        ASSERT_TRUE(c->open(server_->port(), "h2"));
        c->send(testing::h2::preface());
        break;
      case 5:  // a TLS record of 64 bytes cut short after its first 15
        ASSERT_TRUE(c->open(server_->port(), "http/1.1"));
        c->sendRaw(std::string("\x17\x03\x03\x00\x40", 5) + std::string(10, 'x'));
        break;
    }
    conns.push_back(std::move(c));
  }
  EXPECT_TRUE(testing::eventually([&] { return server_->TEST_busyThreads() == 0; }, 500ms))
      << server_->TEST_busyThreads() << " threads held by waiting connections";
  Call c;
  c.url = base_ + "/fast";
  c.proto = Proto::http1;
  EXPECT_EQ(perform(c).body, "fast");
}

TEST(ConnectionAdmission, ConnectionsPerAddressAreCapped) {
  Limits limits;
  limits.maxConnsPerAddr = 3;
  OwnServer server([](ResponseWriter& w, Request&) { w.write("ok"); }, nullptr, limits);
  {
    testing::RawConn held[3];
    for (auto& h : held) ASSERT_TRUE(h.open(server.port(), "http/1.1"));
    testing::RawConn over;
    EXPECT_FALSE(over.open(server.port(), "http/1.1")) << "a fourth connection was admitted";
  }
  // Once they have gone, the address is welcome again.
  EXPECT_TRUE(testing::eventually([&] {
    return get(server.base() + "/").body == "ok";
  }));
}

// HTTP/1.1 replies come in the order of the requests, whether they come one after
// another or all at once, answered on the loop (/fast) or on threads of their own.
TEST_F(TransportTest, KeptAliveAndPipelinedRequestsAreAnsweredInOrder) {
  testing::RawConn conn;
  ASSERT_TRUE(conn.open(server_->port(), "http/1.1"));
  // The bodies of the replies in a stream of them, in order.
  auto bodies = [](const std::string& in) {
    std::vector<std::string> out;
    for (size_t at = 0;;) {
      size_t end = in.find("\r\n\r\n", at);
      if (end == std::string::npos) break;
      std::string head = in.substr(at, end - at);
      size_t cl = head.find("Content-Length: ");
      if (cl == std::string::npos) break;
      size_t n = std::stoul(head.substr(cl + 16));
      if (in.size() < end + 4 + n) break;
      out.push_back(in.substr(end + 4, n));
      at = end + 4 + n;
    }
    return out;
  };
  auto req = [](const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; };
  for (const char* path : {"/fast", "/refuse", "/fast"}) {
    conn.send(req(path));
    auto got = bodies(conn.readUntil([&](const std::string& in) { return bodies(in).size() == 1; }, 5s));
    ASSERT_EQ(got.size(), 1u) << path;
    EXPECT_EQ(got[0], path == std::string("/fast") ? "fast" : "refused without reading");
  }
  std::vector<std::string> want;
  std::string burst;
  for (int i = 0; i < 30; ++i) {
    const char* path = i % 3 == 0 ? "/refuse" : i % 7 == 0 ? "/long" : "/fast";
    burst += req(path);
    want.push_back(i % 3 == 0 ? "refused without reading" : i % 7 == 0 ? "01234" : "fast");
  }
  conn.send(burst);
  EXPECT_EQ(bodies(conn.readUntil([&](const std::string& in) { return bodies(in).size() == want.size(); }, 10s)), want);
  EXPECT_FALSE(conn.closed());
}

// A client that sends more than any ClientHello needs without finishing it is cut off
// at once, not at the header deadline: a half-sent handshake costs little.
TEST_F(TransportTest, OversizedHandshakeIsCutOff) {
  testing::RawConn conn;
  ASSERT_TRUE(conn.open(server_->port(), ""));
  // A ClientHello announced as 100,000 bytes (OpenSSL takes up to 128 KiB), sent in
  // full records of which the server must not keep more than its bound.
  std::string hello = std::string("\x01\x01\x86\xa0", 4) + std::string(16380, '\0');
  std::string records = std::string("\x16\x03\x01\x40\x00", 5) + hello;
  records += std::string("\x16\x03\x01\x40\x00", 5) + std::string(16384, '\0');
  auto started = std::chrono::steady_clock::now();
  conn.sendRaw(records);
  conn.read(5s);
  EXPECT_TRUE(conn.closed());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// At the connection limit the oldest connection that has not sent a complete request
// gives way to a new one; one that has been served stays.
TEST(ConnectionAdmission, AtTheLimitTheOldestUnservedConnectionGivesWay) {
  Limits limits;
  limits.maxConns = 3;
  limits.loops = 1;
  OwnServer server([](ResponseWriter& w, Request&) { w.write("ok"); }, nullptr, limits);
  testing::RawConn served, silent[2];
  ASSERT_TRUE(served.open(server.port(), "http/1.1"));
  served.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(served.read(2s).find("\r\n\r\nok"), std::string::npos);
  for (auto& s : silent) ASSERT_TRUE(s.open(server.port(), ""));
  EXPECT_EQ(get(server.base() + "/").body, "ok");
  silent[0].read(2s);
  EXPECT_TRUE(silent[0].closed()) << "the oldest unserved connection stayed";
  served.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(served.read(2s).find("\r\n\r\nok"), std::string::npos) << "a served connection gave way";
}

// A small body comes in whole before its handler gets a slot: clients that stall in
// theirs (over HTTP/1.1 and HTTP/2) hold no slot, and a complete request is answered
// beside them. Chunks beyond the route's limit are refused at once.
TEST(SlotSharing, StalledSmallBodiesHoldNoHandlerSlot) {
  Limits limits;
  limits.maxHandlers = 2;
  limits.maxHandlersPerAddr = 2;
  OwnServer server(
      [](ResponseWriter& w, Request& r) {
        char buf[4096];
        size_t n = 0;
        for (;;) {
          auto got = r.body().read(buf, sizeof buf);
          if (!got || *got == 0) break;
          n += *got;
        }
        w.write("got " + std::to_string(n));
      },
      [](const Request& r) {
        Dispatch d;
        if (r.path == "/login") d.smallBody = 1024;
        return d;
      },
      limits);
  const std::string base = server.base();
  {
    testing::RawConn h1[4], h2;
    for (auto& c : h1) {
      ASSERT_TRUE(c.open(server.port(), "http/1.1"));
      c.send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
    }
    ASSERT_TRUE(h2.open(server.port(), "h2"));
    std::string out = testing::h2::preface();
    for (uint32_t sid : {1u, 3u, 5u}) {
      out += testing::h2::headerFrames(sid, testing::h2::requestBlock("POST", "/login"), false);
      out += testing::h2::frame(testing::h2::DATA, 0, sid, "0123456789");
    }
    h2.send(out);
    std::this_thread::sleep_for(200ms);
    for (Proto p : {Proto::http1, Proto::http2}) {
      Call c;
      c.method = "POST";
      c.url = base + "/login";
      c.proto = p;
      c.body = "hello";
      c.timeoutSeconds = 5;
      auto r = perform(c);
      EXPECT_EQ(r.status, 200) << protoName(p) << " " << r.error;
      EXPECT_EQ(r.body, "got 5") << protoName(p);
    }
    testing::RawConn over;
    ASSERT_TRUE(over.open(server.port(), "http/1.1"));
    over.send("POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
              std::string(2048, 'x') + "\r\n0\r\n\r\n");
    EXPECT_EQ(over.read(2s).substr(0, 13), "HTTP/1.1 413 ");
  }
}

// Requests beyond their share of handler slots (their address's, or that of requests
// without credentials) wait holding no thread, and each is started when a slot of its
// kind frees: never more than the share at once, none left waiting.
TEST(SlotSharing, RequestsBeyondTheShareWaitForAFreedSlot) {
  struct Case {
    const char* what;
    size_t perAddr, anonymous;
    bool credentials;
  } cases[] = {{"address share", 2, 64, true}, {"anonymous share", 32, 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Limits limits;
    limits.maxHandlersPerAddr = c.perAddr;
    limits.maxAnonymousHandlers = c.anonymous;
    std::atomic<int> running{0}, most{0};
    OwnServer server(
        [&](ResponseWriter& w, Request&) {
          int now = ++running;
          for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
          }
          std::this_thread::sleep_for(30ms);
          --running;
          w.write("ok");
        },
        nullptr, limits);
    std::vector<std::future<tarrow::testing::Reply>> replies;
    for (int i = 0; i < 8; ++i)
      replies.push_back(std::async(std::launch::async, [&, i] {
        Call call;
        call.url = server.base() + "/slow";
        call.proto = i % 2 ? Proto::http2 : Proto::http1;
        if (c.credentials) call.headers.push_back("Authorization: Bearer x");
        call.timeoutSeconds = 10;
        return perform(call);
      }));
    for (size_t i = 0; i < replies.size(); ++i) {
      auto r = replies[i].get();
      EXPECT_EQ(r.body, "ok") << r.status << " " << r.error << (i % 2 ? " (HTTP/2)" : " (HTTP/1.1)");
    }
    EXPECT_LE(most.load(), 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, LimitsTest, ::testing::Values(Proto::http1, Proto::http2),
                         [](const auto& info) { return std::string(tarrow::testing::protoName(info.param)); });

INSTANTIATE_TEST_SUITE_P(Protocols, TransportTest, ::testing::Values(Proto::http1, Proto::http2),
                         [](const auto& info) { return std::string(tarrow::testing::protoName(info.param)); });

}  // namespace
}  // namespace tarrow::http
