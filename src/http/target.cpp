/*
 * Turns a request target into a decoded path plus an undecoded query, and formats the current time
 * as an HTTP date; the two share no state, and the date text is cached per thread.
 */
#include "http/target.h"

#include <chrono>
#include <ctime>

#include "util/random.h"

namespace tarrow::http {

bool parseTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  if (target == "*") {
    path = "*";
    rawQuery.clear();
    return true;
  }
  if (target.empty()) return false;
  // Anything not starting with '/' must carry "://"; the authority before the first '/' or '?'
  // after it is dropped, and a target with neither becomes "/".
  if (target.front() != '/') {
    // Absolute form: scheme "://" authority path.
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    size_t slash = target.find_first_of("/?", scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.front() == '?') {
      rawQuery = std::string(target.substr(1));
      path = "/";
      return true;
    }
  }
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  // Only the path is %-decoded: for "/a%20b?x=%20", path becomes "/a b" and rawQuery stays
  // "x=%20".
  rawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  size_t hash = rawQuery.find('#');
  if (hash != std::string::npos) rawQuery.resize(hash);
  path.clear();
  path.reserve(rawPath.size());
  for (size_t i = 0; i < rawPath.size(); ++i) {
    char c = rawPath[i];
    if (c == '#') break;
    if (c != '%') {
      path.push_back(c);
      continue;
    }
    // Both hex digits must follow inside the path, so "/a%4" and "/a%zz" return false.
    if (i + 2 >= rawPath.size() || hexDigit(rawPath[i + 1]) < 0 || hexDigit(rawPath[i + 2]) < 0)
      return false;
    path.push_back(static_cast<char>(hexDigit(rawPath[i + 1]) * 16 + hexDigit(rawPath[i + 2])));
    i += 2;
  }
  return true;
}

std::string httpDateNow() {
  // Made once a second on each thread: the loops answer many requests a second, and
  // never wait on each other for it.
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
    cachedAt = now;
  }
  return cached;
}

}  // namespace tarrow::http
