/*
 * Table-driven checks of the browser request rules: `crossSite` compares `Origin`, or
 * `Sec-Fetch-Site` when there is no `Origin`, against the `Host` header. `changesState` sorts HTTP
 * methods, and `jsonContentType` accepts only a JSON `Content-Type`. Each case is built by
 * `requestWith` into a POST request that carries just the headers under test.
 */
#include "server/browser_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarrow::server {
namespace {

// Adds the headers in the order given; an empty list yields a request with no headers at all,
// which the last JSON case relies on.
http::Request requestWith(const std::vector<std::pair<std::string, std::string>>& headers) {
  http::Request r;
  r.method = "POST";
  for (const auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}

// Origin against the Host the request reached the server by: scheme, host (any case)
// and port (443 when left out) must all match.
TEST(BrowserRulesTest, CrossSite) {
  // A null `origin` or `site` leaves that header out, but `host` is never null: the loop
  // dereferences it, and an empty string is what means no `Host`.
  const struct {
    const char* host;
    const char* origin;  // null: no Origin
    const char* site;    // null: no Sec-Fetch-Site
    bool cross;
  } cases[] = {
      {"tarrow:8967", nullptr, nullptr, false},
      {"tarrow:8967", "https://tarrow:8967", nullptr, false},
      {"tarrow:8967", "https://TARROW:8967", nullptr, false},
      {"tarrow:8967", "HTTPS://tarrow:8967", nullptr, false},
      {"tarrow", "https://tarrow:443", nullptr, false},
      {"tarrow:443", "https://tarrow", nullptr, false},
      {"[::1]:8967", "https://[::1]:8967", nullptr, false},
      {"tarrow:8967", "https://tarrow:8968", nullptr, true},
      {"tarrow:8967", "https://tarrow", nullptr, true},
      {"tarrow:8967", "http://tarrow:8967", nullptr, true},
      {"tarrow:8967", "https://evil.tarrow:8967", nullptr, true},
      {"tarrow:8967", "https://tarrow:8967/", nullptr, true},
      {"tarrow:8967", "https://user@tarrow:8967", nullptr, true},
      {"tarrow:8967", "null", nullptr, true},
      {"tarrow:8967", "", nullptr, true},
      {"", "https://tarrow:8967", nullptr, true},  // no Host: nothing to match
      {"[::1]:8967", "https://[::2]:8967", nullptr, true},
      {"tarrow:8967", nullptr, "same-origin", false},
      {"tarrow:8967", nullptr, "none", false},
      {"tarrow:8967", nullptr, " Same-Origin ", false},
      {"tarrow:8967", nullptr, "same-site", true},
      {"tarrow:8967", nullptr, "cross-site", true},
      {"tarrow:8967", nullptr, "", true},
      {"tarrow:8967", "https://tarrow:8967", "cross-site", false},  // Origin decides
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    // `Host` is added only when non-empty, so the `""` row sends no `Host` header rather than an
    // empty one.
    if (*c.host) h.emplace_back("Host", c.host);
    if (c.origin) h.emplace_back("Origin", c.origin);
    if (c.site) h.emplace_back("Sec-Fetch-Site", c.site);
    // The message spells out all three header values, or "-" for an absent one, so a failing row
    // names itself.
    EXPECT_EQ(crossSite(requestWith(h)), c.cross)
        << "Host " << c.host << ", Origin " << (c.origin ? c.origin : "-") << ", Sec-Fetch-Site "
        << (c.site ? c.site : "-");
  }
}

// Method names are matched case-sensitively: lowercase "get" counts as state-changing, so only the
// exact uppercase GET, HEAD and OPTIONS are treated as harmless.
TEST(BrowserRulesTest, StateChangingMethodsAndJsonTypes) {
  for (const char* m : {"GET", "HEAD", "OPTIONS"}) EXPECT_FALSE(changesState(m)) << m;
  for (const char* m : {"POST", "PUT", "DELETE", "PATCH", "get"}) EXPECT_TRUE(changesState(m)) << m;
  // The media type matches in any case, with blanks around it and parameters after ';', but a
  // longer type such as "application/jsonp" must not pass as a prefix match.
  for (const char* t : {"application/json", "Application/JSON", "application/json; charset=utf-8", " application/json ;x"})
    EXPECT_TRUE(jsonContentType(requestWith({{"Content-Type", t}}))) << t;
  for (const char* t : {"", "text/plain", "application/jsonp", "application/x-www-form-urlencoded", "json"})
    EXPECT_FALSE(jsonContentType(requestWith({{"Content-Type", t}}))) << t;
  // A request with no `Content-Type` at all is not JSON.
  EXPECT_FALSE(jsonContentType(requestWith({})));
}

}  // namespace
}  // namespace tarrow::server
