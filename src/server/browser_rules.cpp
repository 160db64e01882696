#include "server/browser_rules.h"

#include <optional>
#include <string>
#include <utility>

#include "server/reply.h"

namespace tarrow::server {

namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The host and port of "host[:port]" (443 when left out), or nothing when `authority`
// is not a plain host with an optional port.
std::optional<std::pair<std::string_view, std::string_view>> splitAuthority(std::string_view authority) {
  if (authority.empty() || authority.find_first_of("/?#@ \t") != std::string_view::npos) return std::nullopt;
  std::string_view host = authority, port = "443";
  size_t colon = authority.rfind(':');
  size_t bracket = authority.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  return std::make_pair(host, port);
}

}  // namespace

bool changesState(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

bool crossSite(const http::Request& r) {
  if (r.headers.has("Origin")) {
    // Only the one scheme this server speaks, and the very host and port the request
    // was sent to; "null" (a sandboxed or opaque origin) never matches.
    constexpr std::string_view kScheme = "https://";
    const std::string origin = r.headers.get("Origin"), host = r.headers.get("Host");
    if (origin.size() <= kScheme.size() || !http::equalFold(origin.substr(0, kScheme.size()), kScheme)) return true;
    auto theirs = splitAuthority(std::string_view(origin).substr(kScheme.size()));
    auto own = splitAuthority(host);
    return !theirs || !own || !http::equalFold(theirs->first, own->first) || theirs->second != own->second;
  }
  if (r.headers.has("Sec-Fetch-Site")) {
    const std::string site = r.headers.get("Sec-Fetch-Site");
    std::string_view v = trimBlanks(site);
    return !http::equalFold(v, "same-origin") && !http::equalFold(v, "none");
  }
  return false;
}

bool refuseCrossSite(http::ResponseWriter& w, const http::Request& r) {
  if (!changesState(r.method) || !crossSite(r)) return false;
  writeErr(w, 403, "cross-site request refused: only the console on this server's own address may make it");
  return true;
}

bool jsonContentType(const http::Request& r) {
  const std::string type = r.headers.get("Content-Type");
  return http::equalFold(trimBlanks(std::string_view(type).substr(0, type.find(';'))), "application/json");
}

}  // namespace tarrow::server
