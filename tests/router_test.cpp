/*
 * Table-driven tests pin down the HTTP router. cleanPath normalises paths, and logSafePath
 * percent-escapes control bytes. A fixture registers six handlers plus a fallback whose bodies
 * name the route and its captured parameters, so each case reads the chosen route straight off the
 * response body. Dispatch cases cover method matching, HEAD answered by GET routes, literal
 * segments preferred over wildcards, and the fallback for misses. Further tests check which
 * requests quick() reports, that an empty segment never fills a wildcard, and that unclean paths
 * get a 301 to the cleaned path with the query kept.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "support/recorder.h"

namespace tarrow::http {
namespace {

using tarrow::testing::Recorder;

// Each case gives the expected cleaned form. Repeated slashes collapse and "." segments drop. ".."
// removes the previous segment but never climbs above the root, so "/../../etc" gives "/etc". A
// missing leading slash is added. A final slash survives even after collapsing, so "/a//" gives
// "/a/".
TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/", "/"},
      {"", "/"},
      {"/api/v1/ping", "/api/v1/ping"},
      {"//api//v1///ping", "/api/v1/ping"},
      {"/api/./v1/ping", "/api/v1/ping"},
      {"/api/x/../v1/ping", "/api/v1/ping"},
      {"/../../etc", "/etc"},
      {"/api/v1/images/", "/api/v1/images/"},  // a trailing slash is kept
      {"/a/b/..", "/a"},
      {"/a/.", "/a"},
      {"/a//", "/a/"},
      {"api", "/api"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(LogSafePath, ControlCharactersAreEscaped) {
  EXPECT_EQ(logSafePath("/a b/ü"), "/a b/ü");
  // The explicit length of 22 makes the std::string keep the trailing NUL byte, where a plain C
  // string would end. The expectation shows CR, LF and NUL each written as a percent-escape of its
  // byte value. Spaces and non-ASCII letters pass through unchanged.
  EXPECT_EQ(logSafePath(std::string("/x\n2026/01/01 forged\r\0", 22)), "/x%0A2026/01/01 forged%0D%00");
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // named builds a handler that writes its route name followed by " key=value" for each captured
    // parameter. A body such as "download id=abc" therefore shows both which route ran and what
    // the wildcard took.
    auto named = [](std::string name) {
      return [name](ResponseWriter& w, Request& r) {
        std::string out = name;
        for (const auto& [k, v] : r.params) out += " " + k + "=" + v;
        w.write(out);
      };
    };
    router.handle("GET", "/api/v1/ping", named("ping"));
    router.handle("GET", "/api/v1/drivers/{id}/file", named("download"));
    router.handle("GET", "/api/v1/drivers/match", named("match"));
    router.handle("DELETE", "/api/v1/drivers/{id}", named("delete"));
    router.handle("GET", "/api/v1/a/{id}/c", named("wild-middle"));
    router.handle("GET", "/api/v1/a/b/{id}", named("exact-middle"));
    router.fallback(named("static"));
  }

  // Sends one request through the router and returns the recorder, so tests can read its code,
  // headers and body. The query defaults to empty, and with an empty query the redirect Location
  // carries no '?'.
  Recorder serve(const std::string& method, const std::string& path, const std::string& query = "") {
    Request r;
    r.method = method;
    r.path = path;
    r.rawQuery = query;
    Recorder w;
    router.serve(w, r);
    return w;
  }

  Router router;
};

TEST_F(RouterTest, Dispatch) {
  // A POST on a GET-only path and a path with an added trailing slash both fall to the fallback,
  // not to an error. "/api/v1/a/b/c" goes to the route whose first differing segment is the
  // literal "b", even though the other route ends in the literal "c". DELETE on "drivers/match"
  // binds the wildcard, because the literal "match" route is registered for GET only.
  struct Case {
    const char* method;
    const char* path;
    const char* want;
  } cases[] = {
      {"GET", "/api/v1/ping", "ping"},
      {"HEAD", "/api/v1/ping", "ping"},  // GET routes answer HEAD
      {"POST", "/api/v1/ping", "static"},
      {"GET", "/api/v1/ping/", "static"},  // trailing slash
      {"GET", "/api/v1/nope", "static"},
      {"GET", "/api/v1/drivers/match", "match"},  // exact beats wildcard
      {"GET", "/api/v1/drivers/abc/file", "download id=abc"},
      {"DELETE", "/api/v1/drivers/match", "delete id=match"},
      {"PUT", "/api/v1/drivers/abc", "static"},
      {"GET", "/api/v1/a/b/c", "exact-middle id=c"},  // the first differing segment decides
      {"GET", "/api/v1/a/x/c", "wild-middle id=x"},
      {"GET", "/", "static"},
      {"DELETE", "/", "static"},
  };
  for (const auto& c : cases) {
    auto w = serve(c.method, c.path);
    EXPECT_EQ(w.body, c.want) << c.method << " " << c.path;
  }
}

// quick is true for a route registered with quick=true and for HEAD on such a GET route. It is
// also true for an unclean path and for a request that reaches a quick fallback. The image route,
// registered without the flag, is not quick.
TEST(RouterQuick, OnlyMarkedRoutesAndRedirectsAreQuick) {
  Router router;
  Handler none = [](ResponseWriter&, Request&) {};
  router.handle("GET", "/api/v1/ping", none, /*quick=*/true);
  router.handle("GET", "/api/v1/images/{id}/file", none);
  router.fallback(none, /*quick=*/true);
  auto quick = [&](const char* method, const char* path) {
    Request r;
    r.method = method;
    r.path = path;
    return router.quick(r);
  };
  EXPECT_TRUE(quick("GET", "/api/v1/ping"));
  EXPECT_TRUE(quick("HEAD", "/api/v1/ping"));
  EXPECT_FALSE(quick("GET", "/api/v1/images/abc/file"));
  EXPECT_TRUE(quick("GET", "/api/v1//images/abc/file"));  // answered with a redirect
  EXPECT_TRUE(quick("POST", "/api/v1/images/abc/file"));  // the fallback
}

// The doubled slash makes the path unclean, so serve redirects before any matching is done.
// Calling match on the raw path shows that the empty segment also fails to bind {id}, so no
// handler is returned.
TEST_F(RouterTest, EmptySegmentDoesNotMatchWildcard) {
  EXPECT_EQ(serve("GET", "/api/v1/drivers//file").code, 301);  // unclean first
  EXPECT_EQ(router.match("GET", "/api/v1/drivers//file", nullptr), nullptr);
}

// The redirect appends the raw query unchanged after a '?'. It is given for POST as well as GET. A
// space in the cleaned path is percent-encoded, so "c d" becomes "c%20d".
TEST_F(RouterTest, UncleanPathsRedirectWithQuery) {
  auto w = serve("GET", "/api//v1/./ping", "a=1&b=%20");
  EXPECT_EQ(w.code, 301);
  EXPECT_EQ(w.headers.get("Location"), "/api/v1/ping?a=1&b=%20");
  w = serve("POST", "/x/../api/v1/ping");
  EXPECT_EQ(w.code, 301);
  EXPECT_EQ(w.headers.get("Location"), "/api/v1/ping");
  w = serve("GET", "/a b/../c d");
  EXPECT_EQ(w.headers.get("Location"), "/c%20d");
}

}  // namespace
}  // namespace tarrow::http
