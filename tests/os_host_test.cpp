/*
 * Checks that ipAddressBytes returns 4 or 16 raw address bytes, or an empty string for anything
 * that is not exactly an address. It also checks facts about this machine: a host name exists,
 * interface addresses parse and exclude loopback, and raising the descriptor limit twice gives the
 * same value.
 */
#include "os/host.h"

#include <gtest/gtest.h>

namespace tarrow::os {
namespace {

TEST(HostTest, AddressBytes) {
  EXPECT_EQ(ipAddressBytes("10.0.0.5"), std::string("\x0A\x00\x00\x05", 4));
  // "::1" expands to 15 zero bytes followed by 1.
  EXPECT_EQ(ipAddressBytes("::1"), std::string(15, '\0') + "\x01");
  EXPECT_EQ(ipAddressBytes("fe80::1").size(), 16u);
  // Parsing rejects a missing octet, an octet above 255, names, trailing whitespace and non-hex
  // digits.
  for (const char* bad : {"", "10.0.0", "10.0.0.256", "host", "1.2.3.4 ", "::g"}) EXPECT_EQ(ipAddressBytes(bad), "") << bad;
}

TEST(HostTest, MachineFacts) {
  EXPECT_FALSE(hostName().empty());
  for (const std::string& ip : interfaceAddresses()) {
    EXPECT_FALSE(ipAddressBytes(ip).empty()) << ip;
    // No address may start with "127.".
    EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
    EXPECT_NE(ip, "::1");
  }
  Result<uint64_t> limit = raiseDescriptorLimit();
  ASSERT_TRUE(limit) << limit.error().message();
  EXPECT_EQ(*raiseDescriptorLimit(), *limit);  // raised once, it stays
}

}  // namespace
}  // namespace tarrow::os
