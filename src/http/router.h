// The route table: method + path patterns with single-segment "{name}" wildcards.
// An exact segment beats a wildcard; a GET route also answers HEAD; a request that no
// route matches (another method, a trailing slash, an unknown path) goes to the
// fallback. A path that is not in clean form is redirected (301) to its clean form
// with the query kept.
//
// Thread-safety: routes are added before serving; matching afterwards needs no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace tarrow::http {

// The clean form of a path: doubled slashes collapsed, "." and ".." resolved, a
// leading slash, a trailing slash kept when the path had one.
std::string cleanPath(std::string_view path);

// Escapes a decoded path for a Location header.
std::string escapePath(std::string_view path);

// A decoded path as it may appear in a log line: control characters (which could
// start a forged line) are written back in their %XX form; everything else stays.
std::string logSafePath(std::string_view path);

// Answers a redirect to location with the given status and a short HTML body.
void redirect(ResponseWriter& w, const Request& r, const std::string& location, int status);

// The largest request body a route takes, in bytes.
struct BodyLimit {
  int64_t bytes;
};

class Router {
 public:
  // A quick route answers at once from memory and its reply is small, so the transport
  // may run it on the loop that read it; there it never waits (where it would, it
  // defers itself to a thread: Request::onLoop).
  void handle(std::string method, std::string pattern, Handler h, bool quick = false);
  // A route for small bodies: a request that announces a longer one (Content-Length)
  // is answered 413 before its handler runs, and none of the body is waited for.
  void handle(std::string method, std::string pattern, Handler h, BodyLimit limit);
  void fallback(Handler h, bool quick = false) {
    fallback_ = std::move(h);
    fallbackQuick_ = quick;
  }

  // Whether the request would be answered by a quick route (a redirect to the clean
  // path counts as quick), and the body limit of its route.
  Dispatch dispatch(const Request& r) const;
  bool quick(const Request& r) const { return dispatch(r).quick; }

  // Routes the request: fills r.params and runs the matching handler.
  void serve(ResponseWriter& w, Request& r) const;

  // The handler that would serve method + path, with its wildcards; null for the
  // fallback. For tests and for the table's own checks.
  const Handler* match(std::string_view method, std::string_view path,
                       std::map<std::string, std::string>* params) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" for a wildcard
    Handler handler;
    bool quick = false;
    int64_t maxBody = -1;  // -1: no limit
  };
  const Route* find(std::string_view method, std::string_view path) const;
  static void fillParams(const Route& route, std::string_view path, std::map<std::string, std::string>& params);
  std::vector<Route> routes_;
  Handler fallback_;
  bool fallbackQuick_ = false;
};

}  // namespace tarrow::http
