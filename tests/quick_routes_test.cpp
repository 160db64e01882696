// The routes answered on the event loop that read them (the image list, whoami, the
// ping): the real server's handler behind the real transport, with libcurl as the
// client over HTTP/1.1 and HTTP/2. They never take a handler slot, and they never make
// a loop wait: a lock held elsewhere, or a check that must write a file, sends the
// request to a thread of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "http/server.h"
#include "server/auth.h"
#include "server/server.h"
#include "support/client.h"
#include "support/raw_conn.h"
#include "support/server_process.h"
#include "support/session.h"
#include "util/random.h"

namespace tarrow::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarrow::testing::Call;
using tarrow::testing::Proto;

// A Server in a scratch data directory behind an HttpsServer on one loop, so that a
// loop that waited would stall every other connection.
class Served {
 public:
  explicit Served(const std::string& dataDir, http::Limits limits = {}) {
    limits.loops = 1;
    auto srv = Server::New(dataDir, "", "test", "1.0");
    if (!srv.ok()) throw std::runtime_error(srv.error().message());
    srv_ = std::move(*srv);
    auto ctx = http::makeServerContext(srv_->tlsCert().chain, srv_->tlsCert().key.get());
    if (!ctx.ok()) throw std::runtime_error(ctx.error().message());
    http::Handler handler = srv_->Handler();  // before QuickRequests, which reads its table
    https_ = std::make_unique<http::HttpsServer>(std::move(handler), *ctx, srv_->QuickRequests(), limits);
    if (Error e = https_->listen("127.0.0.1:0")) throw std::runtime_error(e.message());
    serving_ = std::thread([this] { https_->serve(); });
  }
  ~Served() {
    https_->shutdown(5s);
    serving_.join();
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(https_->port()); }
  int port() const { return https_->port(); }
  Server& server() { return *srv_; }
  http::HttpsServer& https() { return *https_; }

 private:
  std::unique_ptr<Server> srv_;
  std::unique_ptr<http::HttpsServer> https_;
  std::thread serving_;
};

tarrow::testing::Reply fetch(const std::string& url, Proto p, const std::string& header) {
  Call c;
  c.url = url;
  c.proto = p;
  if (!header.empty()) c.headers.push_back(header);
  c.timeoutSeconds = 10;
  return perform(c);
}

// With every handler slot held by uploads that stall, the lists and whoami are still
// answered, for the administrator and a technician alike: they take no slot.
TEST(QuickRoutes, AnsweredWhileEverySlotIsTakenBySlowUploads) {
  tarrow::testing::ScratchDir dir;
  http::Limits limits;
  limits.maxHandlers = 2;
  Served s(dir / "data", limits);
  auto creds = tarrow::testing::signIn(s.base());
  ASSERT_FALSE(creds.tech.empty());
  tarrow::testing::RawConn uploads[2];
  for (auto& u : uploads) {
    ASSERT_TRUE(u.open(s.port(), "http/1.1"));
    u.send("POST /api/v1/images?name=slow HTTP/1.1\r\nHost: x\r\n" + creds.tech +
           "\r\nContent-Length: 1000000\r\n\r\nWIM");
  }
  for (int i = 0; i < 100 && s.https().TEST_busyThreads() < 2; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(s.https().TEST_busyThreads(), 2u) << "the uploads did not take both slots";
  for (Proto p : {Proto::http1, Proto::http2}) {
    SCOPED_TRACE(tarrow::testing::protoName(p));
    EXPECT_EQ(fetch(s.base() + "/api/v1/images", p, creds.admin).body, "[]\n");
    EXPECT_EQ(fetch(s.base() + "/api/v1/images", p, creds.tech).body, "[]\n");
    EXPECT_EQ(fetch(s.base() + "/api/v1/whoami", p, creds.tech).body,
              "{\"role\":\"technician\",\"name\":\"" + creds.techName + "\"}\n");
    EXPECT_EQ(fetch(s.base() + "/api/v1/images", p, "").status, 401);
  }
}

// While a writer holds the store lock (a store move or a restore, for minutes), a list
// waits for it on a thread, and the loop goes on answering other connections.
TEST(QuickRoutes, ListWaitsOnAThreadWhileTheStoreLockIsHeld) {
  tarrow::testing::ScratchDir dir;
  Served s(dir / "data");
  auto creds = tarrow::testing::signIn(s.base());
  for (Proto p : {Proto::http1, Proto::http2}) {
    SCOPED_TRACE(tarrow::testing::protoName(p));
    std::unique_lock writer(s.server().TEST_storeLock());
    auto list = std::async(std::launch::async, [&] { return fetch(s.base() + "/api/v1/images", p, creds.admin); });
    for (int i = 0; i < 100 && s.https().TEST_busyThreads() < 1; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(s.https().TEST_busyThreads(), 1u) << "the list did not go to a thread";
    EXPECT_EQ(fetch(s.base() + "/api/v1/ping", p, "").status, 200);
    EXPECT_EQ(fetch(s.base() + "/api/v1/whoami", p, creds.admin).status, 200);
    EXPECT_EQ(list.wait_for(0s), std::future_status::timeout) << "answered without the store lock";
    writer.unlock();
    auto r = list.get();
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "[]\n");
  }
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A code of the earlier form (a plain hash, no code key yet) is upgraded at its first
// use, which writes the key file: that check runs on a thread, the request is
// answered, and the upgrade lasts (the code works after a restart).
TEST(QuickRoutes, BearerCheckThatMustSaveRunsOnAThreadAndLasts) {
  tarrow::testing::ScratchDir dir;
  const std::string data = dir / "data";
  fs::create_directories(data);
  const std::string code = "VSQ-ABCDE-FGHJK";
  {
    std::ofstream f(data + "/auth.json");
    f << R"({"techs":[{"id":"0123456789ab","name":"Ana","code_hash":")" << codeHash(code)
      << R"(","prefix":"VSQ-ABCDE","created_at":"2026-01-02T03:04:05Z"}]})";
  }
  {
    // On a loop the check would have to write the key: it says so, and changes nothing.
    auto a = openAuth(data);
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_FALSE((*a)->tryCheckTechCode(code).has_value());
    EXPECT_EQ((*a)->tryCheckTechCode("VSQ-WRONG-WRONG"), std::make_optional(std::pair<std::string, bool>{}));
    EXPECT_EQ((*a)->tryValidSession("unknown"), std::optional<bool>(false));
    EXPECT_FALSE(fs::exists(data + "/codes.key"));
  }
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first use" : "after a restart");
    Served s(data);
    for (Proto p : {Proto::http1, Proto::http2}) {
      auto r = fetch(s.base() + "/api/v1/images", p, "Authorization: Bearer " + code);
      EXPECT_EQ(r.status, 200) << tarrow::testing::protoName(p) << " " << r.error;
    }
    EXPECT_TRUE(fs::exists(data + "/codes.key"));
    std::string saved;
    for (int i = 0; i < 250; ++i, std::this_thread::sleep_for(20ms)) {
      saved = readAll(data + "/auth.json");
      if (saved.find("\"code_hmac\"") != std::string::npos && saved.find("\"last_used\"") != std::string::npos)
        break;
    }
    EXPECT_NE(saved.find("\"code_hmac\""), std::string::npos) << saved;
    EXPECT_EQ(saved.find("\"code_hash\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"last_used\""), std::string::npos) << saved;
  }
}

}  // namespace
}  // namespace tarrow::server
