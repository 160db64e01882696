/*
 * Parses and produces SHA-256 digest header fields for uploads and downloads. The anonymous
 * helpers make a small parser over a string_view that they consume from the front. Each of
 * parseKey, parseItem and skipParams advances the view past what it accepts, or reports failure.
 * sha256FromDigestField drives them over a comma-separated dictionary. expectedUploadDigest merges
 * the two request headers into one expected hex digest, while reprDigestValue and setReprDigest
 * turn a hex digest back into a header value.
 */
#include "server/digest_fields.h"

#include <openssl/evp.h>

#include <cctype>

#include "server/reply.h"
#include "store/store.h"
#include "util/random.h"

namespace tarrow::server {

namespace {

bool isLcalpha(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBase64(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='; }
bool isTokenChar(char c) {
  // Characters a bare token may continue with, besides letters and digits.
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~:/").find(c) != std::string_view::npos;
}

void skipOWS(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// A dictionary key: lcalpha or "*", then lcalpha, digits, "_-.*".
std::optional<std::string> parseKey(std::string_view& s) {
  if (s.empty() || !(isLcalpha(s.front()) || s.front() == '*')) return std::nullopt;
  size_t n = 1;
  while (n < s.size() && (isLcalpha(s[n]) || isDigit(s[n]) || std::string_view("_-.*").find(s[n]) != std::string_view::npos)) ++n;
  std::string key(s.substr(0, n));
  s.remove_prefix(n);
  return key;
}

// One bare item. A byte sequence gives its base64 text in `bytes`.
bool parseItem(std::string_view& s, std::optional<std::string>& bytes) {
  bytes.reset();
  if (s.empty()) return false;
  // A byte sequence ":...:": only its alphabet is checked here; base64Decode later checks length
  // and decoding.
  if (s.front() == ':') {
    size_t end = s.find(':', 1);
    if (end == std::string_view::npos) return false;
    std::string_view b64 = s.substr(1, end - 1);
    for (char c : b64)
      if (!isBase64(c)) return false;
    bytes = std::string(b64);
    s.remove_prefix(end + 1);
    return true;
  }
  if (s.front() == '"') {
    for (size_t i = 1; i < s.size(); ++i) {
      // A backslash skips the next character, so an escaped quote does not end the string.
      if (s[i] == '\\') ++i;
      else if (s[i] == '"') return s.remove_prefix(i + 1), true;
    }
    return false;
  }
  if (s.front() == '?') {
    if (s.size() < 2 || (s[1] != '0' && s[1] != '1')) return false;
    s.remove_prefix(2);
    return true;
  }
  // Otherwise a number or token: an optional "-", then a digit, letter or "*", then token
  // characters or dots. A lone "-" fails.
  size_t n = 0;
  if (s.front() == '-') ++n;
  if (n < s.size() && (isDigit(s[n]) || std::isalpha(static_cast<unsigned char>(s[n])) || s[n] == '*')) {
    while (n < s.size() && (isTokenChar(s[n]) || s[n] == '.')) ++n;
    s.remove_prefix(n);
    return true;
  }
  return false;
}

bool skipParams(std::string_view& s) {
  std::optional<std::string> ignored;
  while (!s.empty() && s.front() == ';') {
    s.remove_prefix(1);
    skipOWS(s);
    // A parameter value is parsed only to find where it ends, then discarded.
    if (!parseKey(s)) return false;
    if (!s.empty() && s.front() == '=') {
      s.remove_prefix(1);
      if (!parseItem(s, ignored)) return false;
    }
  }
  return true;
}

std::optional<std::string> base64Decode(const std::string& b64) {
  if (b64.empty() || b64.size() % 4 != 0) return std::nullopt;
  std::string out(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as output bytes: 44 characters ending in one "=" give n = 33,
  // trimmed to 32.
  size_t pad = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace

std::string reprDigestValue(std::string_view hex) {
  // Only a 64-character hex SHA-256 is accepted; anything else gives "", and setReprDigest then
  // sets no header.
  if (hex.size() != 64) return "";
  std::string raw;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = std::isxdigit(static_cast<unsigned char>(hex[i])), lo = std::isxdigit(static_cast<unsigned char>(hex[i + 1]));
    if (!hi || !lo) return "";
    raw += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  // 32 bytes encode to 44 base64 characters, plus the NUL that EVP_EncodeBlock writes after them.
  unsigned char b64[45];
  EVP_EncodeBlock(b64, reinterpret_cast<const unsigned char*>(raw.data()), 32);
  return "sha-256=:" + std::string(reinterpret_cast<char*>(b64)) + ":";
}

Result<std::string> sha256FromDigestField(std::string_view s) {
  std::optional<std::string> sha;  // the base64 of the last sha-256 member
  bool sawSHA = false;
  skipOWS(s);
  while (!s.empty()) {
    std::optional<std::string> key = parseKey(s);
    if (!key) return Error::make("not a dictionary of digests");
    std::optional<std::string> bytes;
    if (!s.empty() && s.front() == '=') {
      s.remove_prefix(1);
      if (!parseItem(s, bytes)) return Error::make("the value of " + *key + " is malformed");
    }
    if (!skipParams(s)) return Error::make("the parameters of " + *key + " are malformed");
    // Members with other keys are checked for syntax but otherwise ignored. A "sha-256" key with
    // no "=" value leaves sha empty, and the size check below rejects it.
    if (*key == "sha-256") sawSHA = true, sha = bytes;  // a later member wins
    skipOWS(s);
    if (s.empty()) break;
    if (s.front() != ',') return Error::make("members must be separated by commas");
    s.remove_prefix(1);
    skipOWS(s);
    if (s.empty()) return Error::make("a comma ends it");
  }
  // No sha-256 member yields an empty string rather than an error, so the caller can tell "no
  // digest given" from a bad one.
  if (!sawSHA) return std::string();
  std::optional<std::string> raw = sha ? base64Decode(*sha) : std::nullopt;
  if (!raw || raw->size() != 32) return Error::make("its sha-256 is not a base64 byte sequence of 32 bytes");
  return hexEncode(*raw);
}

Result<std::string> expectedUploadDigest(const http::Request& r) {
  std::string expected;
  for (const char* name : {"Repr-Digest", "Content-Digest"}) {
    std::vector<std::string> lines = r.headers.values(name);
    if (lines.empty()) continue;
    std::string joined;
    // Repeated header lines are joined with ", " and parsed as one dictionary, as if they had been
    // sent on one line.
    for (const std::string& l : lines) joined += (joined.empty() ? "" : ", ") + l;
    Result<std::string> sha = sha256FromDigestField(joined);
    if (!sha) return Error::make(std::string("malformed ") + name + " header: " + sha.error().message());
    // A header that carries only other algorithms adds no expectation.
    if (sha->empty()) continue;
    // When both headers carry a sha-256, they must name the same digest.
    if (!expected.empty() && *sha != expected) return Error::make("Repr-Digest and Content-Digest name different SHA-256 digests");
    expected = *sha;
  }
  return expected;
}

void setReprDigest(http::ResponseWriter& w, std::string_view sha256Hex) {
  if (std::string v = reprDigestValue(sha256Hex); !v.empty()) w.header().set("Repr-Digest", v);
}

std::string corruptFileText(std::string_view kind, std::string_view id) {
  return std::string("the ") + std::string(kind) + " " + std::string(id) +
         " failed its integrity check: its file no longer matches its SHA-256. Ask the administrator to restore it "
         "from a backup or upload it again";
}

void writeVerifyErr(http::ResponseWriter& w, const std::string& notFound, const Error& e) {
  // A missing image or driver pack gives 404 with the caller's text, and a change during
  // verification gives 409.
  if (e.is(store::ErrImageNotFound) || e.is(store::ErrDriverPackNotFound)) return writeErr(w, 404, notFound);
  if (e.is(store::ErrChangedMeanwhile)) return writeErr(w, 409, e.message());
  writeErr(w, 500, "verification failed: " + e.message());
}

}  // namespace tarrow::server
