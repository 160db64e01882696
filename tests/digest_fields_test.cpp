#include "server/digest_fields.h"

#include <gtest/gtest.h>

namespace tarrow::server {
namespace {

// The SHA-256 of "abc", as hexadecimal and as a structured byte sequence.
constexpr char kHex[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr char kB64[] = "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";

TEST(DigestFieldsTest, WritesTheFieldOfAHexDigest) {
  EXPECT_EQ(reprDigestValue(kHex), std::string("sha-256=:") + kB64 + ":");
  EXPECT_EQ(reprDigestValue(""), "");
  EXPECT_EQ(reprDigestValue(std::string(64, 'g')), "");
}

TEST(DigestFieldsTest, ReadsTheSha256OfADictionary) {
  const std::string sha = std::string("sha-256=:") + kB64 + ":";
  struct Case {
    std::string field;
    std::string want;  // the hex digest, "" for none, "!" for an error
  };
  const std::vector<Case> cases = {
      {sha, kHex},
      {"  " + sha + "  ", kHex},
      {"sha-512=:AAAA:, " + sha, kHex},
      {sha + ";note=\"x, y\", unixsum=?1", kHex},
      {"sha-256=:AAAA:, " + sha, kHex},  // the later member wins
      {"sha-512=:AAAA:", ""},
      {"md5=:AAAA:, adler=42", ""},
      {"", ""},
      {"sha-256", "!"},                    // no value
      {"sha-256=:AAAA:", "!"},             // 3 bytes, not 32
      {"sha-256=abc", "!"},                // a token, not bytes
      {"sha-256=:" + std::string(kB64).substr(1) + ":", "!"},
      {"sha-256=:not base64!:", "!"},
      {sha + ",", "!"},
      {sha + " x", "!"},
      {"SHA-256=:" + std::string(kB64) + ":", "!"},  // keys are lower case
      {"sha-512=\"open", "!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    Result<std::string> got = sha256FromDigestField(c.field);
    if (c.want == "!") {
      EXPECT_FALSE(got.ok());
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace tarrow::server
