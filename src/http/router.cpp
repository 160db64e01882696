/*
 * Matches requests against registered method and segment patterns and runs the chosen handler.
 * serve first answers any path that cleanPath would change with a 301 to its escaped clean form.
 * Otherwise it picks a route with find and fills the wildcard params. It refuses a declared body
 * above the route's limit with 413, and otherwise calls the handler, the fallback or a plain 404.
 * dispatch does the same lookup without running anything, to report the route's quick flag and
 * body limit; a path due for a redirect reports true.
 */
#include "http/router.h"

#include <cctype>

namespace tarrow::http {

namespace {

// Gives the pieces after the leading slash: "/a/b/" gives "a", "b" and "", and "/" gives one empty
// piece. A path without a leading '/' gives none, so it matches only a route that has no segments.
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path[0] != '/') return out;
  size_t i = 1;
  for (;;) {
    size_t slash = path.find('/', i);
    out.push_back(path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i));
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return out;
}

// A segment such as "{id}" captures; "{}" is too short, so it must match literally.
bool isWildcard(const std::string& seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Running up to i == p.size() lets a trailing '/' produce its final empty piece before the loop
  // breaks.
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    std::string_view seg = p.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      // ".." at the root is dropped, so "/../a" cleans to "/a".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  // "/a/./b/" becomes "/a/b" and then "/a/b/", while "/" and "//" return "/" above. A relative
  // "a/b" comes out as "/a/b".
  if (p.back() == '/') out += '/';  // a trailing slash stays
  return out;
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    // Letters, digits, '/' and the listed marks pass; any other byte, such as a space, becomes
    // %20-style hex.
    bool keep = std::isalnum(c) || std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string logSafePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    // Control bytes such as a newline become %0A so a path cannot split a log line; bytes of 0x80
    // and above pass.
    if (c < 0x20 || c == 0x7f) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void redirect(ResponseWriter& w, const Request& r, const std::string& location, int status) {
  w.header().set("Location", location);
  // Only GET and HEAD get a small HTML link as a body; other methods get the status and Location
  // alone.
  if (r.method == "GET" || r.method == "HEAD") {
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(status);
    std::string body = "<a href=\"" + htmlEscape(location) + "\">" + std::string(statusText(status)) + "</a>.\n\n";
    w.write(body);
  } else {
    w.writeHeader(status);
  }
}

void Router::handle(std::string method, std::string pattern, Handler h, bool quick) {
  Route r{std::move(method), {}, std::move(h), quick};
  // Each pattern segment is stored as written, braces included, and the route matches only paths
  // with the same number of segments.
  for (auto seg : splitSegments(pattern)) r.segments.emplace_back(seg);
  routes_.push_back(std::move(r));
}

void Router::handle(std::string method, std::string pattern, Handler h, BodyLimit limit) {
  handle(std::move(method), std::move(pattern), std::move(h));
  // The limit applies to the route the call above has just appended.
  routes_.back().maxBody = limit.bytes;
}

Dispatch Router::dispatch(const Request& r) const {
  if (r.method != "CONNECT" && r.path != "*" && cleanPath(r.path) != r.path) return true;
  const Route* route = find(r.method, r.path);
  if (!route) return fallbackQuick_;
  Dispatch d(route->quick);
  d.smallBody = route->maxBody;
  return d;
}

const Handler* Router::match(std::string_view method, std::string_view path,
                             std::map<std::string, std::string>* params) const {
  const Route* best = find(method, path);
  if (!best) return nullptr;
  if (params) fillParams(*best, path, *params);
  return &best->handler;
}

void Router::fillParams(const Route& route, std::string_view path, std::map<std::string, std::string>& params) {
  auto segs = splitSegments(path);
  params.clear();
  // The route matched this path, so the counts agree: "/users/{id}" on "/users/7" sets
  // params["id"] to "7".
  for (size_t i = 0; i < segs.size(); ++i)
    if (isWildcard(route.segments[i]))
      params[route.segments[i].substr(1, route.segments[i].size() - 2)] = std::string(segs[i]);
}

const Router::Route* Router::find(std::string_view method, std::string_view path) const {
  auto segs = splitSegments(path);
  const Route* best = nullptr;
  for (const Route& route : routes_) {
    // HEAD also matches GET routes. Between a HEAD route and a GET route of the same shape, the
    // one registered first stays best.
    if (route.method != method && !(method == "HEAD" && route.method == "GET")) continue;
    if (route.segments.size() != segs.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < segs.size() && ok; ++i) {
      const std::string& want = route.segments[i];
      // A wildcard needs a non-empty piece, so "/users/" does not match "/users/{id}".
      ok = isWildcard(want) ? !segs[i].empty() : want == segs[i];
    }
    if (!ok) continue;
    if (!best) {
      best = &route;
      continue;
    }
    // The first segment where the two differ decides: an exact segment wins.
    for (size_t i = 0; i < segs.size(); ++i) {
      // For "/a/b", the routes "/a/{x}" and "/{y}/b" first differ at segment 0, where "a" is
      // exact, so "/a/{x}" wins. Routes of equal shape keep the earlier one.
      bool a = isWildcard(route.segments[i]), b = isWildcard(best->segments[i]);
      if (a != b) {
        if (!a) best = &route;
        break;
      }
    }
  }
  return best;
}

void Router::serve(ResponseWriter& w, Request& r) const {
  if (r.method != "CONNECT" && r.path != "*") {
    std::string clean = cleanPath(r.path);
    if (clean != r.path) {
      std::string loc = escapePath(clean);
      // The query goes along unchanged, so "/a/../b?x=1" redirects to "/b?x=1".
      if (!r.rawQuery.empty()) loc += "?" + r.rawQuery;
      redirect(w, r, loc, 301);
      return;
    }
  }
  if (const Route* route = find(r.method, r.path)) {
    fillParams(*route, r.path, r.params);
    // Only a declared Content-Length is checked here, so a body with no length passes to the
    // handler.
    if (route->maxBody >= 0 && r.contentLength && *r.contentLength > route->maxBody) {
      // Refused before the handler could wait for a body it would not take.
      r.refuseBody();
      w.header().set("Content-Type", "application/json");
      w.writeHeader(413);
      w.write("{\"error\":\"request body too large (at most " + std::to_string(route->maxBody) + " bytes)\"}\n");
      return;
    }
    route->handler(w, r);
    return;
  }
  if (fallback_) {
    fallback_(w, r);
  } else {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(404);
    w.write("404 page not found\n");
  }
}

}  // namespace tarrow::http
