// Browser rules end to end: a state-changing request with the session cookie is served
// only from the server's own origin, JSON routes take only JSON from a browser, and
// replies that carry secrets are not to be stored. One server for the file, both
// protocols.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/client.h"
#include "support/server_process.h"
#include "support/session.h"

namespace tarrow::testing {
namespace {

// One server serves every test of both protocol instantiations, started once in SetUpTestSuite, so
// anything a test stores is seen by later tests.
class CrossSiteE2E : public ::testing::TestWithParam<Proto> {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<ServerProcess>();
    ASSERT_TRUE(server_->start());
    creds_ = signIn(server_->baseURL());
  }
  static void TearDownTestSuite() { server_.reset(); }

  // The origin a browser sends for pages this server serves: scheme, host and port of its base
  // URL.
  static std::string ownOrigin() { return server_->baseURL(); }
  // `who` is a credential header line; `extra` adds the browser headers a case needs.
  Reply as(const std::string& who, const std::string& method, const std::string& path, const std::string& body,
           std::vector<std::string> extra = {}) {
    return callAs(server_->baseURL(), GetParam(), method, path, body, who, std::move(extra));
  }

  static std::unique_ptr<ServerProcess> server_;
  static Credentials creds_;
};
std::unique_ptr<ServerProcess> CrossSiteE2E::server_;
Credentials CrossSiteE2E::creds_;

INSTANTIATE_TEST_SUITE_P(Protocols, CrossSiteE2E, ::testing::Values(Proto::http1, Proto::http2),
                         [](const auto& info) { return std::string(protoName(info.param)); });

TEST_P(CrossSiteE2E, CookieRequestsThatChangeStateMustBeSameOrigin) {
  // Same host and scheme, one port up: a different origin.
  const std::string other = "https://127.0.0.1:" + std::to_string(server_->port() + 1);
  const struct {
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {{}, 200},  // neither header: not a browser
      {{"Origin: " + ownOrigin()}, 200},
      {{"Origin: " + ownOrigin(), "Sec-Fetch-Site: same-site"}, 200},  // Origin decides
      {{"Origin: " + other}, 403},                                      // another port of this host
      {{"Origin: https://tarrow.example"}, 403},
      {{"Origin: http://127.0.0.1:" + std::to_string(server_->port())}, 403},  // another scheme
      {{"Origin: null"}, 403},
      {{"Sec-Fetch-Site: same-origin"}, 200},
      {{"Sec-Fetch-Site: none"}, 200},
      {{"Sec-Fetch-Site: same-site"}, 403},
      {{"Sec-Fetch-Site: cross-site"}, 403},
  };
  // n keeps each case's profile name new, and the protocol name keeps the two instantiations apart
  // on the shared server.
  int n = 0;
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& h : c.headers) trace += h + "; ";
    SCOPED_TRACE(trace);
    const std::string name = "Profile " + std::to_string(n++) + std::string(protoName(GetParam()));
    Reply r = as(creds_.admin, "POST", "/api/v1/profiles", R"({"name":")" + name + R"(","name_template":"P-{SEQ}"})",
                 c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    // The listing shows whether the POST took effect: a profile must exist exactly when the reply
    // was 200, so a refusal stored nothing.
    bool stored = as(creds_.admin, "GET", "/api/v1/profiles", "").body.find(name) != std::string::npos;
    EXPECT_EQ(stored, c.status == 200);
    if (c.status == 403) {
      EXPECT_NE(r.body.find("cross-site request refused"), std::string::npos) << r.body;
    }
  }
  // Reading is not refused, and a technician's Bearer code is never subject to the rule.
  EXPECT_EQ(as(creds_.admin, "GET", "/api/v1/techs", "", {"Origin: " + other}).status, 200);
  // Both cross-site headers, yet a Bearer code still gets 201.
  EXPECT_EQ(as(creds_.tech, "POST", "/api/v1/events", R"({"type":"deploy","result":"success"})",
               {"Origin: " + other, "Sec-Fetch-Site: cross-site"})
                .status,
            201);
  // Logout from another site's page ends nothing.
  EXPECT_EQ(as(creds_.admin, "POST", "/api/v1/auth/logout", "", {"Sec-Fetch-Site: same-site"}).status, 403);
  // The session still works after the refused logout.
  EXPECT_EQ(as(creds_.admin, "GET", "/api/v1/techs", "").status, 200);
}

// Each of these types gets 415, including "application/jsonx", which only starts like JSON.
TEST_P(CrossSiteE2E, JsonRoutesTakeOnlyJsonFromBrowsers) {
  const std::string body = R"({"name":"Typed"})";
  for (const char* type : {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x",
                           "application/jsonx"}) {
    SCOPED_TRACE(type);
    Reply r = as(creds_.admin, "POST", "/api/v1/techs", body, {std::string("Content-Type: ") + type});
    EXPECT_EQ(r.status, 415) << r.body;
  }
  // Login, which takes no session, is held to the same content-type rule.
  EXPECT_EQ(as(creds_.admin, "POST", "/api/v1/auth/login", R"({"password":"x"})", {"Content-Type: text/plain"}).status,
            415);
  // Accepted: the type is matched without regard to case and with parameters after ';' allowed.
  Reply ok = as(creds_.admin, "POST", "/api/v1/techs", body, {"Content-Type: Application/JSON; charset=utf-8"});
  EXPECT_EQ(ok.status, 201) << ok.body;
  // A technician's client is not held to the content type.
  EXPECT_EQ(as(creds_.tech, "POST", "/api/v1/events", R"({"type":"deploy","result":"success"})",
               {"Content-Type: text/plain"})
                .status,
            201);
}

// Replies that carry a technician's code, profiles or a backup must carry no-store.
TEST_P(CrossSiteE2E, SecretsAreNotStoredAndApiRepliesAreNotSniffed) {
  Reply code = as(creds_.admin, "POST", "/api/v1/techs", R"({"name":"No store"})");
  ASSERT_EQ(code.status, 201) << code.body;
  EXPECT_EQ(code.header("Cache-Control"), "no-store");
  for (const char* path : {"/api/v1/profiles", "/api/v1/backup"}) {
    SCOPED_TRACE(path);
    Reply r = as(creds_.admin, "GET", path, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
  }
  // nosniff is on every API reply checked, an unknown route's included.
  for (const char* path : {"/api/v1/ping", "/api/v1/images", "/api/v1/nowhere"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(as(creds_.admin, "GET", path, "").header("X-Content-Type-Options"), "nosniff");
  }
}

}  // namespace
}  // namespace tarrow::testing
