#include "discover/discover.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <future>
#include <optional>
#include <stop_token>
#include <string>

#include "protocol/discovery_records.h"
#include "support/udp.h"
#include "util/json.h"

namespace tarrow::discover {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 5s;  // how long a test waits for something that must happen

using tarrow::testing::UdpClient;

// A UDP socket holding 0.0.0.0:kPort, as another program on the machine would.
struct PortHolder : tarrow::testing::UdpPortHolder {
  PortHolder() : UdpPortHolder(kPort) {}
};

// Serve on a thread of its own with API port 9443; stopped and waited for when the
// object goes.
class Responder {
 public:
  explicit Responder(const std::string& name = "Lab", const std::string& fingerprint = "AB:CD")
      : done_(std::async(std::launch::async, Serve, stop_.get_token(), std::string("ostrevaine"), name,
                         std::string("1.0.0-rc2"), 9443, fingerprint)) {}
  ~Responder() {
    stop_.request_stop();
    // A Serve that ignores the stop is left behind, so that the test fails rather than hangs.
    if (done_.valid() && done_.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "Serve did not return after the stop request";
      new std::future<Error>(std::move(done_));
    }
  }

  // Probes from `c` until an answer comes; nullopt when Serve ends or time runs out
  // first. The responder's thread may not have bound its socket yet.
  std::optional<UdpClient::Datagram> firstAnswer(UdpClient& c) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      c.send(std::string(kProbe));
      if (auto d = c.receive(50ms)) return d;
      if (done_.wait_for(0s) == std::future_status::ready) return std::nullopt;
    }
    return std::nullopt;
  }

  // Requests the stop; Serve's result, or nullopt when it has not returned in time.
  std::optional<Error> stop() {
    stop_.request_stop();
    if (done_.wait_for(kPatience) != std::future_status::ready) return std::nullopt;
    return done_.get();
  }

 private:
  std::stop_source stop_;  // before done_: the thread takes its token
  std::future<Error> done_;
};

class DiscoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PortHolder probe;
    if (!probe.held()) GTEST_SKIP() << "UDP port " << kPort << " is in use here: " << probe.error();
  }
};

TEST_F(DiscoverTest, ReplyIsCompactJSONInRecordOrderFromTheDiscoveryPort) {
  struct Case {
    std::string name, fingerprint, want;
  } cases[] = {
      {"Lab", "AB:CD",
       R"({"product":"ostrevaine","name":"Lab","version":"1.0.0-rc2","api_port":9443,"fingerprint":"AB:CD"})"},
      {"R&D <1>", "",  // escaped markup characters; no fingerprint member at all
       R"({"product":"ostrevaine","name":"R\u0026D \u003c1\u003e","version":"1.0.0-rc2","api_port":9443})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Responder r(c.name, c.fingerprint);
    UdpClient client(kPort);
    auto answer = r.firstAnswer(client);
    ASSERT_TRUE(answer) << "no answer to the probe";
    EXPECT_EQ(answer->bytes, c.want);
    EXPECT_EQ(answer->fromPort, kPort);  // sent from the listening socket

    protocol::DiscoveryReply got;
    ASSERT_FALSE(json::decodeInto(answer->bytes, got));
    EXPECT_EQ(got, (protocol::DiscoveryReply{"ostrevaine", c.name, "1.0.0-rc2", 9443, c.fingerprint}));
  }
}

TEST_F(DiscoverTest, OnlyTheExactProbeIsAnsweredToItsSender) {
  const std::string probe(kProbe);
  std::string lower = probe;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  struct Case {
    const char* label;
    std::string bytes;
    bool answered;
  } cases[] = {
      {"exact probe", probe, true},
      {"trailing newline", probe + "\n", false},
      {"trailing NUL", probe + std::string(1, '\0'), false},
      {"leading blank", " " + probe, false},
      {"lower case", lower, false},
      {"one byte short", probe.substr(0, probe.size() - 1), false},
      {"empty datagram", "", false},
      {"600 bytes starting with the probe", probe + std::string(600 - probe.size(), 'x'), false},
  };

  Responder r;
  UdpClient warmUp(kPort);
  ASSERT_TRUE(r.firstAnswer(warmUp)) << "no answer to the probe";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The case's datagram from one client, then a probe from another: once the second
    // is answered the first has been handled, and the responder is still running.
    UdpClient sender(kPort), witness(kPort);
    sender.send(c.bytes);
    witness.send(probe);
    ASSERT_TRUE(witness.receive(kPatience)) << "the responder stopped answering";
    auto got = sender.receive(c.answered ? kPatience : 300ms);
    EXPECT_EQ(got.has_value(), c.answered);
    if (got && !c.answered) ADD_FAILURE() << "answered with " << got->bytes;
  }
}

TEST_F(DiscoverTest, StopEndsServeWithoutErrorAndReleasesThePort) {
  Responder r;
  UdpClient client(kPort);
  ASSERT_TRUE(r.firstAnswer(client)) << "no answer to the probe";

  auto result = r.stop();  // Serve is blocked in its receive here
  ASSERT_TRUE(result) << "Serve did not return after the stop request";
  EXPECT_TRUE(result->ok()) << result->message();
  EXPECT_TRUE(PortHolder().held()) << "the socket is still open";
}

TEST_F(DiscoverTest, StopRequestedBeforeStartReturnsAtOnce) {
  std::stop_source stopped;
  stopped.request_stop();
  auto done = std::async(std::launch::async, Serve, stopped.get_token(), std::string("ostrevaine"),
                         std::string("Lab"), std::string("1.0.0-rc2"), 9443, std::string());
  ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
  Error e = done.get();
  EXPECT_TRUE(e.ok()) << e.message();
}

TEST_F(DiscoverTest, TakenPortIsAListenError) {
  PortHolder other;
  ASSERT_TRUE(other.held()) << other.error();
  std::stop_source never;
  auto done = std::async(std::launch::async, Serve, never.get_token(), std::string("ostrevaine"),
                         std::string("Lab"), std::string("1.0.0-rc2"), 9443, std::string());
  ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready) << "Serve did not give up on the taken port";
  Error e = done.get();
  ASSERT_TRUE(e);
  ASSERT_TRUE(e.cause()) << "the cause does not travel on: " << e.message();
  EXPECT_EQ(e.message(), "discover: cannot listen on udp/8968: " + e.cause().message());
  EXPECT_NE(e.cause().message().find(std::strerror(EADDRINUSE)), std::string::npos) << e.cause().message();
}

}  // namespace
}  // namespace tarrow::discover
