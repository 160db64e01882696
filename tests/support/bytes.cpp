/*
 * Makes deterministic test content from a seeded linear congruential generator and renders SHA-256
 * digests as lower-case hex, for comparing with what the store reports.
 */
#include "support/bytes.h"

#include <openssl/sha.h>

namespace tarrow::testing {

std::string pseudoRandomBytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte, whose period is the longest.
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

std::string sha256Hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : md) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

}  // namespace tarrow::testing
