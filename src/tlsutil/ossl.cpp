/*
 * Turns this thread's OpenSSL error queue into a single Error message, and computes the
 * colon-separated SHA-256 fingerprint that identifies a certificate.
 */
#include "tlsutil/ossl.h"

#include <openssl/err.h>

#include "tlsutil/tlsutil.h"

namespace tarrow::tlsutil {

namespace detail {

Error sslError(std::string_view what) {
  std::string msg(what);
  msg += ": ";
  bool first = true;
  const char* data = nullptr;
  int flags = 0;
  // Drains the queue oldest first, joining entries with "; " and appending any attached text in
  // parentheses, so the queue is empty afterwards.
  while (unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!first) msg += "; ";
    msg += buf;
    if ((flags & ERR_TXT_STRING) && data && *data) {
      msg += " (";
      msg += data;
      msg += ")";
    }
    first = false;
  }
  // Still true here means the queue held nothing.
  if (first) msg += "unknown OpenSSL error";
  return Error::make(std::move(msg));
}

}  // namespace detail

std::string Fingerprint(std::string_view der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 over memory only fails when the library itself is broken.
  if (EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    ERR_clear_error();
    return std::string();
  }
  // Each byte becomes two upper-case digits, so byte 0x3F gives "3F".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(len * 3);
  for (unsigned int i = 0; i < len; ++i) {
    if (i > 0) out += ':';
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0x0f];
  }
  return out;
}

}  // namespace tarrow::tlsutil
