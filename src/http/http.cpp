/*
 * Three HTTP helpers: a header list whose names match case-insensitively, query-string parsing,
 * and a table of standard reason phrases for status codes. Headers keep their fields in arrival
 * order, and duplicate names may coexist. Lookups scan the list linearly and return the first
 * match. A request parses its raw query only when first asked and keeps the result.
 */
#include "http/http.h"

#include <cctype>

#include "util/random.h"

namespace tarrow::http {

// Lengths are compared first, and tolower runs only on bytes that differ. The bytes are widened
// through unsigned char so that tolower never sees a negative value.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x == y) continue;
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// An absent field and a field with an empty value both give an empty string; use has() to tell
// them apart.
std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (equalFold(k, name)) return v;
  return {};
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (equalFold(k, name)) out.push_back(v);
  return out;
}

bool Headers::has(std::string_view name) const {
  for (const auto& f : fields_)
    if (equalFold(f.first, name)) return true;
  return false;
}

// Removes every spelling of the name, then appends, so a replaced field moves to the end of the
// order.
void Headers::set(std::string_view name, std::string value) {
  del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

// Keeps any existing fields of that name; values() returns them all.
void Headers::add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalFold(f.first, name); });
}

namespace {

// Query-component decoding: '+' is a blank; a broken escape is kept as it stands.
std::string unescapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // "%41" is decoded only when two characters follow the '%' and both pass hexDigit; "%4" or "%zz"
  // is copied unchanged.
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 &&
               hexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// "a=1&&b" yields ("a","1") and ("b",""), because empty parts are skipped. Decoding happens after
// splitting, so an escaped '&' or '=' stays inside its key or value.
Query::Query(std::string_view raw) {
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    items_.emplace_back(unescapeQuery(k), unescapeQuery(v));
  }
}

// Keys match exactly and case-sensitively, unlike header names.
std::string Query::get(std::string_view key) const {
  for (const auto& [k, v] : items_)
    if (k == key) return v;
  return {};
}

bool Query::has(std::string_view key) const {
  for (const auto& item : items_)
    if (item.first == key) return true;
  return false;
}

// Later calls return the cached parse, so a change to rawQuery after the first call is not seen.
const Query& Request::query() const {
  if (!query_) query_.emplace(rawQuery);
  return *query_;
}

std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    // Codes missing from the table get an empty reason phrase.
    default: return "";
  }
}

}  // namespace tarrow::http
