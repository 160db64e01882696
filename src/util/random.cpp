/*
 * Random bytes come from OpenSSL's RAND_bytes, drawn into a string of the requested length.
 * hexEncode writes each byte as two lower-case digits, high nibble first, and randomHex chains the
 * two, passing on the error from a failed draw.
 */
#include "util/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

namespace tarrow {

std::string hexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes takes an int count, so a size above INT_MAX is refused before the cast. Only the
  // first queued OpenSSL error is reported, and the queue is then cleared so no stale entry
  // remains on this thread.
  if (n > INT_MAX || RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    char buf[256] = "unknown error";
    if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return Error::make(std::string("random source: ") + buf);
  }
  return out;
}

Result<std::string> randomHex(size_t n) {
  auto raw = randomBytes(n);
  if (!raw.ok()) return raw.error();
  return hexEncode(*raw);
}

}  // namespace tarrow
