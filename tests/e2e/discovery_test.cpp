// The LAN discovery responder of the running program: the answer to a probe, silence for
// anything else, HTTPS unaffected by a flood of probes, the -no-discovery flag, and a
// second server on a machine whose discovery port is already taken.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/client.h"
#include "support/server_process.h"
#include "support/udp.h"
#include "util/json.h"

namespace tarrow::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kDiscoveryPort = 8968;
const std::string kProbe = "OSTREVAINE_DISCOVER_V1";

// A UDP socket on 127.0.0.1, at a port of its own, that talks to the discovery port.
class Prober : public UdpClient {
 public:
  Prober() : UdpClient(kDiscoveryPort) {}

  // The bytes of the next datagram, or nullopt when none arrives within `wait`.
  std::optional<std::string> next(std::chrono::milliseconds wait) {
    auto d = receive(wait);
    if (!d) return std::nullopt;
    return d->bytes;
  }

  // Probes until an answer comes (the responder starts beside the listener, so it may
  // not be bound yet); nullopt when none comes within `wait`.
  std::optional<std::string> discover(std::chrono::milliseconds wait = 10s) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      send(kProbe);
      if (auto d = next(100ms)) return d;
    }
    return std::nullopt;
  }
};

// Binds UDP 0.0.0.0:8968 and holds it while the object lives, when it can.
struct PortHolder : UdpPortHolder {
  PortHolder() : UdpPortHolder(kDiscoveryPort) {}
};

// Starts `s` on a free port with discovery on (or off) and waits until it listens.
::testing::AssertionResult startServer(ServerProcess& s, bool discovery, std::vector<std::string> extra = {}) {
  int port = freePort();
  std::vector<std::string> args{"-data", s.dataDir(), "-addr", "127.0.0.1:" + std::to_string(port)};
  if (!discovery) args.push_back("-no-discovery");
  args.insert(args.end(), extra.begin(), extra.end());
  if (auto r = s.launch(args, port); !r) return r;
  return s.waitListening();
}

// The messages (the stamp "YYYY/MM/DD HH:MM:SS " taken off) of the log lines that
// mention the discovery responder.
std::vector<std::string> discoveryLines(const ServerProcess& s) {
  constexpr size_t kStamp = sizeof "YYYY/MM/DD HH:MM:SS " - 1;
  std::vector<std::string> out;
  for (const auto& line : s.logLines())
    if (line.find("discovery responder") != std::string::npos)
      out.push_back(line.size() > kStamp ? line.substr(kStamp) : line);
  return out;
}

// The "api_port" member of an answer; -1 when it is not there.
int apiPortOf(const std::string& answer) {
  auto v = json::decode(answer);
  if (!v.ok() || !v->is_object() || !v->contains("api_port") || !(*v)["api_port"].is_number_integer())
    return -1;
  return (*v)["api_port"].get<int>();
}

Reply ping(const ServerProcess& s, Proto proto = Proto::http1, bool wantCert = false) {
  Call c;
  c.url = s.baseURL() + "/api/v1/ping";
  c.proto = proto;
  c.wantCert = wantCert;
  c.timeoutSeconds = 20;
  return perform(c);
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PortHolder probe;
    if (!probe.held()) GTEST_SKIP() << "UDP port " << kDiscoveryPort << " is in use here: " << probe.error();
  }
};

TEST_F(DiscoveryTest, ProbeIsAnsweredWithTheServersIdentity) {
  ServerProcess s;
  ASSERT_TRUE(startServer(s, true, {"-name", "Lab & <Co>"}));
  Reply p = ping(s, Proto::http1, true);
  ASSERT_EQ(p.status, 200) << p.error;
  ASSERT_FALSE(p.certDER.empty());

  Prober client;
  auto answer = client.discover();
  ASSERT_TRUE(answer) << "no answer to the probe; the log:\n" << s.log();
  EXPECT_EQ(*answer, R"({"product":"ostrevaine","name":"Lab \u0026 \u003cCo\u003e","version":"1.0.0-rc2",)"
                     R"("api_port":)" + std::to_string(s.port()) +
                         R"(,"fingerprint":")" + fingerprintOf(p.certDER) + "\"}");
  EXPECT_TRUE(discoveryLines(s).empty()) << s.log();
}

TEST_F(DiscoveryTest, AnythingButTheProbeGetsNoReply) {
  ServerProcess s;
  ASSERT_TRUE(startServer(s, true));
  Prober warmUp;
  ASSERT_TRUE(warmUp.discover()) << "no answer to the probe; the log:\n" << s.log();

  std::string lower = kProbe;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"trailing newline", kProbe + "\n"},
      {"lower case", lower},
      {"extra byte", kProbe + "!"},
      {"600 bytes starting with the probe", kProbe + std::string(600 - kProbe.size(), 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The case's datagram, then a probe from another socket: once the probe is
    // answered, the first datagram has been handled.
    Prober sender, witness;
    sender.send(c.bytes);
    witness.send(kProbe);
    ASSERT_TRUE(witness.next(5s)) << "the responder stopped answering";
    auto got = sender.next(300ms);
    EXPECT_FALSE(got) << "answered with " << *got;
  }
}

TEST_F(DiscoveryTest, FloodOfProbesLeavesHttpsAnswering) {
  ServerProcess s;
  ASSERT_TRUE(startServer(s, true));
  Prober warmUp;
  ASSERT_TRUE(warmUp.discover()) << "no answer to the probe; the log:\n" << s.log();

  // One socket sends probes as fast as it can and never reads the answers.
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  std::thread flood([&] {
    Prober c;
    while (!stop.load()) {
      c.send(kProbe);
      sent.fetch_add(1);
    }
  });
  while (sent.load() < 5000) std::this_thread::yield();
  int answered = 0;
  for (Proto proto : {Proto::http1, Proto::http2}) {
    for (int i = 0; i < 5; ++i) {
      Reply p = ping(s, proto);
      EXPECT_EQ(p.status, 200) << protoName(proto) << ": " << p.error;
      answered += p.status == 200;
    }
  }
  stop = true;
  flood.join();
  std::printf("%ld probes sent while %d pings were answered\n", sent.load(), answered);

  Prober after;
  EXPECT_TRUE(after.discover()) << "the responder no longer answers after the flood";
  EXPECT_TRUE(discoveryLines(s).empty()) << s.log();
}

TEST_F(DiscoveryTest, NoDiscoveryLeavesThePortClosedAndLogsNothing) {
  ServerProcess s;
  ASSERT_TRUE(startServer(s, false));
  PortHolder holder;
  EXPECT_TRUE(holder.held()) << "the server holds the discovery port: " << holder.error();
  Reply p = ping(s);
  EXPECT_EQ(p.status, 200) << p.error;
  EXPECT_TRUE(discoveryLines(s).empty()) << s.log();
}

TEST_F(DiscoveryTest, SecondServerKeepsServingWithoutDiscovery) {
  ServerProcess first, second;
  ASSERT_TRUE(startServer(first, true));
  Prober client;
  auto answer = client.discover();
  ASSERT_TRUE(answer) << "no answer to the probe; the log:\n" << first.log();
  ASSERT_EQ(apiPortOf(*answer), first.port()) << *answer;

  ASSERT_TRUE(startServer(second, true));
  ASSERT_TRUE(eventually([&] { return !discoveryLines(second).empty(); })) << second.log();
  auto lines = discoveryLines(second);
  ASSERT_EQ(lines.size(), 1u) << second.log();
  const std::string want = "discovery responder stopped: discover: cannot listen on udp/8968: ";
  EXPECT_EQ(lines[0].substr(0, want.size()), want);
  EXPECT_GT(lines[0].size(), want.size()) << "no cause after the prefix";

  Reply p = ping(second);
  EXPECT_EQ(p.status, 200) << p.error;
  auto again = client.discover();
  ASSERT_TRUE(again);
  EXPECT_EQ(apiPortOf(*again), first.port()) << "the second server took over the port: " << *again;
  EXPECT_TRUE(second.running());
}

}  // namespace
}  // namespace tarrow::testing
