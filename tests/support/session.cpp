#include "support/session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "support/client.h"

namespace tarrow::testing {

Credentials signIn(const std::string& baseURL, const std::string& techName) {
  Credentials c;
  c.techName = techName;
  Reply r = request("POST", baseURL + "/api/v1/auth/setup", R"({"password":"e2e password 1"})");
  EXPECT_EQ(r.status, 200) << r.body;
  static const std::regex cookie("ostrevaine_session=([0-9a-f]{64});.*");
  std::smatch m;
  std::string set = r.header("Set-Cookie");
  if (!std::regex_match(set, m, cookie)) {
    ADD_FAILURE() << "no session cookie: " << set;
    return c;
  }
  c.admin = "Cookie: ostrevaine_session=" + m[1].str();
  Reply made = request("POST", baseURL + "/api/v1/techs",
                       nlohmann::json{{"name", techName}}.dump(), Proto::http1, {c.admin});
  EXPECT_EQ(made.status, 201) << made.body;
  auto v = nlohmann::json::parse(made.body, nullptr, false);
  if (!v.is_object() || !v.contains("code")) {
    ADD_FAILURE() << "no access code: " << made.body;
    return c;
  }
  c.tech = "Authorization: Bearer " + v["code"].get<std::string>();
  return c;
}

}  // namespace tarrow::testing
