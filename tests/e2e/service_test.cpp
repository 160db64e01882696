// The service run under a service manager's notify socket: readiness, the log file in
// the data directory, and the graceful stop on SIGTERM.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/client.h"
#include "support/server_process.h"
#include "support/session.h"
#include "util/timefmt.h"

namespace tarrow::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The manager's end of the notify protocol: a datagram socket the server reports to.
class NotifySocket {
 public:
  NotifySocket() {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path().c_str(), sizeof a.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      ADD_FAILURE() << "cannot bind the notify socket: " << std::strerror(errno);
  }
  ~NotifySocket() { ::close(fd_); }

  std::string path() const { return dir_ / "notify"; }
  std::string env() const { return "NOTIFY_SOCKET=" + path(); }

  // The next notification, or nothing after `wait`.
  std::optional<std::string> next(std::chrono::milliseconds wait = 10s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  ScratchDir dir_;
  int fd_ = -1;
};

bool startsWith(const std::optional<std::string>& s, const std::string& prefix) {
  return s && s->rfind(prefix, 0) == 0;
}

class ServiceRunE2E : public ::testing::TestWithParam<Proto> {
 protected:
  // Starts a service run on a free port and waits for it to report ready.
  void startService() {
    port_ = freePort();
    server_.addEnv(notify_.env());
    ASSERT_TRUE(server_.launch(serviceArgs(), port_));
    auto ready = notify_.next();
    ASSERT_TRUE(startsWith(ready, "READY=1")) << (ready ? *ready : "no notification") << "\n" << server_.log();
  }

  std::vector<std::string> serviceArgs() const {
    return {"-data", server_.dataDir(), "-addr", "127.0.0.1:" + std::to_string(port_), "-no-discovery"};
  }
  std::string logFile() const { return readWholeFile(server_.dataDir() + "/ostrevaine.log"); }

  NotifySocket notify_;
  ServerProcess server_;
  int port_ = 0;
};

// Ready means serving; the process log goes to the rotating file, not to standard
// error. A SIGTERM while an upload is in flight lets the upload finish and be stored,
// then the service reports stopping, logs its stop and ends with status 0.
TEST_P(ServiceRunE2E, ReadyThenGracefulStopWithAnUploadInFlight) {
  ASSERT_NO_FATAL_FAILURE(startService());
  Call pingCall;
  pingCall.url = server_.baseURL() + "/api/v1/ping";
  pingCall.proto = GetParam();
  pingCall.wantCert = true;
  Reply ping = perform(pingCall);
  EXPECT_EQ(ping.status, 200);
  Credentials creds = signIn(server_.baseURL());

  // An upload that trickles in over about two seconds.
  const std::string content = pseudoRandomBytes(8 * 65536, 7);
  std::atomic<bool> sending{false};
  Reply uploaded;
  std::thread client([&] {
    Call c;
    c.method = "POST";
    c.url = server_.baseURL() + "/api/v1/images?name=slow";
    c.proto = GetParam();
    c.headers = {creds.tech};
    c.bodyLength = static_cast<int64_t>(content.size());
    size_t off = 0;
    c.bodySource = [&](char* buf, size_t n) -> long {
      if (off == content.size()) return 0;
      if (off > 0) std::this_thread::sleep_for(250ms);
      size_t k = std::min<size_t>({n, 65536, content.size() - off});
      std::memcpy(buf, content.data() + off, k);
      off += k;
      sending = true;
      return static_cast<long>(k);
    };
    uploaded = perform(c);
  });
  ASSERT_TRUE(eventually([&] { return sending.load(); }));
  std::this_thread::sleep_for(300ms);

  auto began = std::chrono::steady_clock::now();
  int status = server_.stop(20s);
  auto took = std::chrono::steady_clock::now() - began;
  client.join();

  EXPECT_EQ(status, 0) << server_.log();
  EXPECT_LT(took, 9s) << "the stop waited for the deadline instead of the upload";
  ASSERT_EQ(uploaded.status, 201) << uploaded.error << uploaded.body;
  EXPECT_EQ(json::parse(uploaded.body)["sha256"], sha256Hex(content));
  EXPECT_TRUE(startsWith(notify_.next(1s), "STOPPING=1"));

  EXPECT_EQ(server_.log(), "") << "the process log should go to the file";
  std::string log = logFile();
  EXPECT_NE(log.find(" Ostrevaine Tarrow 1.0.0-rc2 starting as a Windows service\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" Tarrow serving on 127.0.0.1:" + std::to_string(port_) + " (store: " +
                     server_.dataDir() + "/store, fingerprint: " + fingerprintOf(ping.certDER) + ")\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(log.ends_with(" Tarrow stopped\n")) << log;

  // The upload is in the library after a restart.
  ASSERT_TRUE(server_.start());
  Reply list = callAs(server_.baseURL(), GetParam(), "GET", "/api/v1/images", "", creds.tech);
  ASSERT_EQ(list.status, 200) << list.body;
  auto images = json::parse(list.body);
  ASSERT_EQ(images.size(), 1u) << list.body;
  EXPECT_EQ(images[0]["sha256"], sha256Hex(content));
}

// A technician's last use shows at once in the technician list, reaches auth.json
// within about a second, and one still held back is saved by a graceful stop.
TEST_P(ServiceRunE2E, LastUseIsSavedSoonAndAtAGracefulStop) {
  ASSERT_NO_FATAL_FAILURE(startService());
  Credentials creds = signIn(server_.baseURL());
  const std::string authPath = server_.dataDir() + "/auth.json";
  auto listed = [&] {
    Reply r = callAs(server_.baseURL(), GetParam(), "GET", "/api/v1/techs", "", creds.admin);
    EXPECT_EQ(r.status, 200);
    return json::parse(r.body)[0].value("last_used", "");
  };
  auto saved = [&] { return json::parse(readWholeFile(authPath))["techs"][0].value("last_used", ""); };

  ASSERT_EQ(callAs(server_.baseURL(), GetParam(), "GET", "/api/v1/images", "", creds.tech).status, 200);
  const std::string first = listed();
  EXPECT_FALSE(first.empty());
  EXPECT_TRUE(eventually([&] { return saved() == first; }, 3s)) << readWholeFile(authPath);

  ASSERT_EQ(callAs(server_.baseURL(), GetParam(), "GET", "/api/v1/images", "", creds.tech).status, 200);
  const std::string second = listed();
  EXPECT_GT(parseRFC3339(second).value(), parseRFC3339(first).value());
  EXPECT_EQ(server_.stop(20s), 0) << server_.log();
  EXPECT_EQ(saved(), second);
}

INSTANTIATE_TEST_SUITE_P(Protocols, ServiceRunE2E, ::testing::Values(Proto::http1, Proto::http2),
                         [](const auto& info) { return protoName(info.param); });

// A request that does not finish holds the stop up for ten seconds at most.
TEST(ServiceStopE2E, GivesUpWaitingAfterTheDeadline) {
  NotifySocket notify;
  ServerProcess s;
  s.addEnv(notify.env());
  int port = freePort();
  ASSERT_TRUE(s.launch({"-data", s.dataDir(), "-addr", "127.0.0.1:" + std::to_string(port), "-no-discovery"}, port));
  ASSERT_TRUE(startsWith(notify.next(), "READY=1")) << s.log();
  Credentials creds = signIn(s.baseURL());

  std::atomic<bool> release{false}, sending{false};
  std::thread client([&] {
    Call c;
    c.method = "POST";
    c.url = s.baseURL() + "/api/v1/images?name=stalled";
    c.headers = {creds.tech};
    c.bodyLength = 1 << 20;
    c.bodySource = [&](char* buf, size_t n) -> long {
      if (sending) {
        while (!release) std::this_thread::sleep_for(20ms);
        return -1;
      }
      sending = true;
      std::memset(buf, 'x', std::min<size_t>(n, 1024));
      return static_cast<long>(std::min<size_t>(n, 1024));
    };
    (void)perform(c);
  });
  ASSERT_TRUE(eventually([&] { return sending.load(); }));

  auto began = std::chrono::steady_clock::now();
  int status = s.stop(30s);
  auto took = std::chrono::steady_clock::now() - began;
  release = true;
  client.join();
  EXPECT_EQ(status, 0) << s.log();
  EXPECT_GE(took, 9s) << "the stop did not wait for the request in progress";
  EXPECT_LT(took, 20s);
  EXPECT_TRUE(readWholeFile(s.dataDir() + "/ostrevaine.log").ends_with(" Tarrow stopped\n"));
}

// A service that cannot serve ends with the codes a service manager reads: 2 when the
// address is taken (never reported ready), 1 when the server cannot be built. When
// the data directory cannot be made, the log stays on standard error.
TEST(ServiceFailureE2E, EndsWithTheServiceExitCodes) {
  // The address is taken.
  {
    NotifySocket notify;
    ServerProcess s;
    HeldTcpPort taken;
    ASSERT_NE(taken.port(), 0);
    const std::string addr = taken.addr();
    s.addEnv(notify.env());
    ASSERT_TRUE(s.launch({"-data", s.dataDir(), "-addr", addr, "-no-discovery"}));
    EXPECT_EQ(s.waitExit(), 2) << s.log();
    std::string log = readWholeFile(s.dataDir() + "/ostrevaine.log");
    EXPECT_NE(log.find(" http server exited: listen tcp " + addr + ": Address already in use\n"), std::string::npos)
        << log;
    auto first = notify.next(100ms);
    EXPECT_FALSE(startsWith(first, "READY=1")) << *first;
  }
  // The certificate cannot be read: the server is not built.
  {
    NotifySocket notify;
    ServerProcess s;
    std::filesystem::create_directories(s.dataDir() + "/cert.pem");
    s.addEnv(notify.env());
    ASSERT_TRUE(s.launch({"-data", s.dataDir(), "-addr", "127.0.0.1:" + std::to_string(freePort()), "-no-discovery"}));
    EXPECT_EQ(s.waitExit(), 1) << s.log();
    std::string log = readWholeFile(s.dataDir() + "/ostrevaine.log");
    EXPECT_NE(log.find(" service start failed: "), std::string::npos) << log;
    EXPECT_FALSE(notify.next(100ms).has_value());
  }
  // The data directory is a file: no log file, the log stays on standard error.
  {
    NotifySocket notify;
    ServerProcess s;
    std::ofstream(s.dataDir()) << "not a directory";
    s.addEnv(notify.env());
    ASSERT_TRUE(s.launch({"-data", s.dataDir(), "-addr", "127.0.0.1:" + std::to_string(freePort()), "-no-discovery"}));
    EXPECT_EQ(s.waitExit(), 1) << s.log();
    EXPECT_NE(s.log().find(" Ostrevaine Tarrow 1.0.0-rc2 starting as a Windows service\n"), std::string::npos)
        << s.log();
    EXPECT_NE(s.log().find(" service start failed: "), std::string::npos) << s.log();
  }
}

}  // namespace
}  // namespace tarrow::testing
