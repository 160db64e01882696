// Access control end to end over HTTPS: first-run setup, login, logout, the lock-out,
// password change, technician access codes, the admin and operator guards, and the
// races that matter (two setups at once, a login deriving its key while other
// requests are served). Each test starts its own server: the state under test is the
// server's credential state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/client.h"
#include "support/server_process.h"
#include "util/json.h"

namespace tarrow::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Used as the setup password by setup() and also typed literally in JSON bodies below; the log
// test checks that this text never reaches the server log, so changing it means changing those
// literals too.
constexpr char kPassword[] = "first-run password";
// Refusal body of admin-only routes when no admin session is presented, even with a valid
// technician code; replies are compared byte for byte, so the trailing newline the server adds
// after JSON matters.
constexpr char kAdminRequired[] = "{\"error\":\"admin login required\"}\n";
// Refusal body of routes that a technician code or an admin session may use, such as whoami.
constexpr char kOperatorRequired[] = "{\"error\":\"technician access code or admin login required\"}\n";
// Logout's cookie carries the attributes of the cookie it deletes.
constexpr char kDeletionCookie[] = "ostrevaine_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict";

// The message goes in without JSON escaping, so it can only build bodies whose message holds no
// quote or backslash; the login's malformed-body reply, which has quotes, is spelled out in full
// instead.
std::string errBody(const std::string& message) { return "{\"error\":\"" + message + "\"}\n"; }

// Member names in iteration order; tests compare them to exact lists to pin the order of members
// in replies.
std::vector<std::string> keysOf(const json::Value& v) {
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The session token of a reply's Set-Cookie; empty when there is none.
std::string tokenOf(const Reply& r) {
  // regex_match needs the whole header value to fit: a 64-hex-digit token, then ';' and the
  // attributes. A deletion cookie with its empty value, or no header at all, gives the empty
  // string.
  static const std::regex cookie("ostrevaine_session=([0-9a-f]{64});.*");
  std::smatch m;
  std::string v = r.header("Set-Cookie");
  return std::regex_match(v, m, cookie) ? m[1].str() : "";
}

// Each helper returns a whole "Name: value" header line, the form the headers vectors of call()
// take.
std::string cookieHeader(const std::string& token) { return "Cookie: ostrevaine_session=" + token; }
std::string bearer(const std::string& code) { return "Authorization: Bearer " + code; }

// A server of its own and requests to it over one protocol.
class AuthE2E : public ::testing::TestWithParam<Proto> {
 protected:
  // A fresh server for each test and each protocol, so password, sessions, lock-out counts and
  // codes never carry over.
  void SetUp() override { ASSERT_TRUE(server_.start()); }

  // Every request goes over the test's protocol parameter. A transport error fails the test, but
  // the reply is still returned so the status checks that follow also report.
  Reply call(const std::string& method, const std::string& path, const std::string& body = {},
             std::vector<std::string> headers = {}) {
    Call c;
    c.method = method;
    c.url = server_.baseURL() + path;
    c.proto = GetParam();
    c.headers = std::move(headers);
    c.body = body;
    Reply r = perform(c);
    EXPECT_EQ(r.error, "") << method << " " << path;
    return r;
  }
  Reply get(const std::string& path, std::vector<std::string> headers = {}) {
    return call("GET", path, {}, std::move(headers));
  }
  Reply post(const std::string& path, const std::string& body, std::vector<std::string> headers = {}) {
    return call("POST", path, body, std::move(headers));
  }

  // Sets the first password and returns the session token of the reply.
  std::string setup(const std::string& password = kPassword) {
    // The password is pasted into JSON unescaped; callers pass plain text only.
    Reply r = post("/api/v1/auth/setup", R"({"password":")" + password + "\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    return tokenOf(r);
  }

  // Read afresh on each call; tests compare snapshots to prove that refused requests wrote
  // nothing.
  std::string authFile() const { return readWholeFile(server_.dataDir() + "/auth.json"); }

  ServerProcess server_;
};

// Each TEST_P runs twice, over HTTP/1.1 and HTTP/2, with protoName giving the suffix of the test
// name.
INSTANTIATE_TEST_SUITE_P(Protocols, AuthE2E, ::testing::Values(Proto::http1, Proto::http2),
                         [](const auto& info) { return std::string(protoName(info.param)); });

TEST_P(AuthE2E, FirstRunSetupLoginAndLogout) {
  EXPECT_EQ(get("/api/v1/auth").body, "{\"setup_required\":true,\"authenticated\":false}\n");
  EXPECT_NE(get("/api/v1/ping").body.find("\"secured\":false"), std::string::npos);
  // With no password set yet, a login is refused as a plain wrong password rather than with a
  // setup error.
  Reply early = post("/api/v1/auth/login", R"({"password":"anything long"})");
  EXPECT_EQ(early.status, 401);
  EXPECT_EQ(early.body, errBody("wrong password"));

  // Malformed JSON, non-string or null passwords, seven bytes, an empty object and trailing text
  // after the object all get the same 400 message and no cookie.
  for (const char* body : {"", "not json", "[]", "\"password\"", R"({"password":12345678})",
                           R"({"password":"1234567"})", R"({"password":""})", R"({"password":null})",
                           "{}", R"({"password":"long enough"} extra)"}) {
    SCOPED_TRACE(body);
    Reply r = post("/api/v1/auth/setup", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errBody("password must be at least 8 characters"));
    EXPECT_FALSE(r.has("Set-Cookie"));
  }
  // None of the refused setups created the credential file.
  EXPECT_FALSE(std::filesystem::exists(server_.dataDir() + "/auth.json"));

  // Eight bytes are enough, counted as bytes: four two-byte characters.
  Reply r = post("/api/v1/auth/setup", "{\"password\":\"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"setup_required\":false,\"authenticated\":true}\n");
  const std::string token = tokenOf(r);
  ASSERT_FALSE(token.empty()) << r.header("Set-Cookie");
  // Max-Age 43200 is twelve hours; the attributes must match exactly, in this order.
  EXPECT_EQ(r.header("Set-Cookie"),
            "ostrevaine_session=" + token + "; Path=/; Max-Age=43200; HttpOnly; Secure; SameSite=Strict");

  EXPECT_EQ(get("/api/v1/auth", {cookieHeader(token)}).body, "{\"setup_required\":false,\"authenticated\":true}\n");
  // Without the cookie the same server reports setup done but the caller not authenticated.
  EXPECT_EQ(get("/api/v1/auth").body, "{\"setup_required\":false,\"authenticated\":false}\n");
  EXPECT_NE(get("/api/v1/ping").body.find("\"secured\":true"), std::string::npos);
  // Once a password exists, setup is 409 even for an admin session.
  Reply again = post("/api/v1/auth/setup", R"({"password":"another password"})", {cookieHeader(token)});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, errBody("admin password is already set"));
  EXPECT_EQ(get("/api/v1/whoami", {cookieHeader(token)}).body, "{\"role\":\"admin\"}\n");
  // The cookie among others, and in a second Cookie header.
  EXPECT_EQ(get("/api/v1/whoami", {"Cookie: a=b; ostrevaine_session=" + token + "; c=d"}).status, 200);
  EXPECT_EQ(get("/api/v1/whoami", {"Cookie: a=b", cookieHeader(token)}).status, 200);

  // Logout is 204 with an empty body and the deletion cookie, and ends the session on the server:
  // the old token is 401 afterwards.
  Reply out = post("/api/v1/auth/logout", "", {cookieHeader(token)});
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.body, "");
  EXPECT_EQ(out.header("Set-Cookie"), kDeletionCookie);
  Reply gone = get("/api/v1/whoami", {cookieHeader(token)});
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.body, kOperatorRequired);
  // Logout without any session still answers 204 with the deletion cookie.
  Reply anonymous = post("/api/v1/auth/logout", "");
  EXPECT_EQ(anonymous.status, 204);
  EXPECT_EQ(anonymous.header("Set-Cookie"), kDeletionCookie);

  // A truncated body is 400 with the expected shape in the message; its quotes arrive
  // JSON-escaped, hence the literal instead of errBody.
  Reply bad = post("/api/v1/auth/login", "{\"password\":");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"body must be JSON: {\\\"password\\\": \\\"...\\\"}\"}\n");
  EXPECT_EQ(post("/api/v1/auth/login", R"({"password":"wrong password"})").status, 401);
  // A new login issues a fresh token, different from the setup session's.
  Reply in = post("/api/v1/auth/login", "{\"password\":\"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\"}");
  EXPECT_EQ(in.status, 200);
  EXPECT_EQ(in.body, "{\"setup_required\":false,\"authenticated\":true}\n");
  const std::string second = tokenOf(in);
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, token);
  EXPECT_EQ(get("/api/v1/whoami", {cookieHeader(second)}).status, 200);
}

TEST_P(AuthE2E, PasswordChange) {
  const std::string token = setup();
  // Snapshot of the credential file; every refusal below must leave it byte for byte the same.
  const std::string before = authFile();
  const struct {
    std::string body;
    int status;
    std::string message;
  } refused[] = {
      {"", 400, "new password must be at least 8 characters"},
      {R"({"current":5,"new":"long enough"})", 400, "new password must be at least 8 characters"},
      {R"({"current":"first-run password","new":"1234567"})", 400, "new password must be at least 8 characters"},
      {R"({"current":"wrong","new":"1234567"})", 400, "new password must be at least 8 characters"},
      {R"({"current":"wrong password","new":"long enough"})", 401, "current password is wrong"},
      {R"({"new":"long enough"})", 401, "current password is wrong"},
  };
  // A body that does not parse, including one with a non-string current, gets the length message,
  // as does a short new password whatever the current; a missing or wrong current with a long new
  // password reaches the password check and is 401.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    Reply r = post("/api/v1/auth/password", c.body, {cookieHeader(token)});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, errBody(c.message));
  }
  // Changing the password needs an admin session; a request without one gets the admin-required
  // body.
  Reply anonymous = post("/api/v1/auth/password", R"({"current":"first-run password","new":"long enough"})");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, kAdminRequired);
  EXPECT_EQ(authFile(), before);

  // A second admin session, to show that a change ends every session except the one that made it.
  Reply other = post("/api/v1/auth/login", R"({"password":"first-run password"})");
  ASSERT_EQ(other.status, 200);
  const std::string otherToken = tokenOf(other);
  EXPECT_EQ(get("/api/v1/whoami", {cookieHeader(otherToken)}).status, 200);

  // The change is 204 with no new cookie: the changing session keeps its token.
  Reply ok = post("/api/v1/auth/password", R"({"current":"first-run password","new":"second password"})",
                  {cookieHeader(token)});
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(ok.body, "");
  EXPECT_FALSE(ok.has("Set-Cookie"));
  EXPECT_NE(authFile(), before);
  EXPECT_EQ(get("/api/v1/whoami", {cookieHeader(token)}).status, 200) << "the changing session ended with the change";
  EXPECT_EQ(get("/api/v1/whoami", {cookieHeader(otherToken)}).status, 401) << "another session outlived the change";
  EXPECT_EQ(get("/api/v1/auth", {cookieHeader(otherToken)}).body, "{\"setup_required\":false,\"authenticated\":false}\n");
  // The old password stops working at once and the new one logs in.
  EXPECT_EQ(post("/api/v1/auth/login", R"({"password":"first-run password"})").status, 401);
  EXPECT_EQ(post("/api/v1/auth/login", R"({"password":"second password"})").status, 200);
}

TEST_P(AuthE2E, TechnicianCodesAndTheGuards) {
  const std::string token = setup();
  const std::string admin = cookieHeader(token);
  // No codes yet: the listing is an empty JSON array.
  EXPECT_EQ(get("/api/v1/techs", {admin}).body, "[]\n");

  // Refused names change nothing.
  const std::string empty = authFile();
  // Non-object bodies, missing, null, non-string and all-blank names share one message.
  for (const char* body : {"", "[]", "{}", R"({"name":5})", R"({"name":"  \t "})", R"({"name":null})"}) {
    SCOPED_TRACE(body);
    Reply r = post("/api/v1/techs", body, {admin});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errBody("technician name is required"));
  }
  EXPECT_EQ(authFile(), empty);

  // Blanks and the newline around the name are trimmed before it is stored.
  Reply made = post("/api/v1/techs", R"({"name":"  Ana Lima \n"})", {admin});
  ASSERT_EQ(made.status, 201) << made.body;
  json::Value reply = json::decode(made.body).value();
  // Only the creation reply carries the plain code, as its last member.
  EXPECT_EQ(keysOf(reply), (std::vector<std::string>{"id", "name", "prefix", "created_at", "code"}));
  const std::string code = reply["code"], id = reply["id"];
  EXPECT_EQ(reply["name"], "Ana Lima");
  EXPECT_EQ(code.size(), 15u);
  // The first nine characters of the code are reported separately as the prefix.
  EXPECT_EQ(code.substr(0, 9), reply["prefix"]);
  // The alphabet leaves out I, L, O, 0 and 1.
  EXPECT_TRUE(std::regex_match(code, std::regex("VSQ-[A-HJKMNP-Z2-9]{5}-[A-HJKMNP-Z2-9]{5}"))) << code;
  EXPECT_EQ(authFile().find(code), std::string::npos) << "the plain code reached the file";

  Reply tech = get("/api/v1/whoami", {bearer(code)});
  EXPECT_EQ(tech.status, 200);
  EXPECT_EQ(tech.body, "{\"role\":\"technician\",\"name\":\"Ana Lima\"}\n");
  json::Value list = json::decode(get("/api/v1/techs", {admin}).body).value();
  ASSERT_EQ(list.size(), 1u);
  // The listing has last_used where the creation reply had the code.
  EXPECT_EQ(keysOf(list[0]), (std::vector<std::string>{"id", "name", "prefix", "created_at", "last_used"}));
  // The cookie wins over a valid code.
  EXPECT_EQ(get("/api/v1/whoami", {admin, bearer(code)}).body, "{\"role\":\"admin\"}\n");
  // The text after "Bearer " goes to the check untrimmed; the check trims it. (HTTP/2
  // does not carry blanks at the end of a field value.)
  EXPECT_EQ(get("/api/v1/whoami", {"Authorization: Bearer   " + code}).status, 200);
  if (GetParam() == Proto::http1) {
    EXPECT_EQ(get("/api/v1/whoami", {"Authorization: Bearer \t" + code + " \t "}).status, 200);
  }

  // A technician's code never opens an admin route.
  const std::pair<const char*, const char*> adminRoutes[] = {
      {"GET", "/api/v1/techs"}, {"POST", "/api/v1/techs"}, {"DELETE", "/api/v1/techs/000000000000"},
      {"POST", "/api/v1/auth/password"}};
  for (const auto& [method, path] : adminRoutes) {
    SCOPED_TRACE(std::string(method) + " " + path);
    // A refusal does not wait for a body; HTTP/2 resets a stream whose body is still
    // on its way, which this client takes for an error, so only HTTP/1.1 sends one.
    std::string body;
    if (GetParam() == Proto::http1 && std::string(method) == "POST")
      body = R"({"name":"x","current":"first-run password","new":"long enough"})";
    // Every admin route answers a valid technician code with 401 and the admin-required body.
    Reply r = call(method, path, body, {bearer(code)});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, kAdminRequired);
  }

  // Authorization values that are not a valid code: refused without touching the store.
  std::string lower = code;
  // A lower-cased copy of the code, refused below: codes are compared with their case.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The last use is saved within about a second.
  const std::string lastUsed = json::decode(get("/api/v1/techs", {admin}).body).value()[0]["last_used"];
  // The whoami calls above set last_used; waiting until the file holds the listed value makes the
  // snapshot stable, so any later change could only come from the refused headers.
  EXPECT_TRUE(eventually([&] { return authFile().find("\"last_used\": \"" + lastUsed + "\"") != std::string::npos; }))
      << authFile();
  const std::string stamped = authFile();
  // The scheme must be "Bearer" in that case, followed by a space; an unknown code, the code with
  // 16 KiB appended, and 48 KiB of blanks before a single character are all just 401.
  const std::string refused[] = {
      "Authorization: bearer " + code, "Authorization: BEARER " + code, "Authorization: Bearer" + code,
      "Authorization: Bearer", "Authorization: Basic " + code, "Authorization: Bearer " + lower,
      "Authorization: Bearer VSQ-AAAAA-AAAAA", "Authorization: Bearer " + code + std::string(16 * 1024, 'A'),
      "Authorization: Bearer " + std::string(48 * 1024, ' ') + "x"};
  for (const auto& header : refused) {
    SCOPED_TRACE(header.substr(0, 40));
    Reply r = get("/api/v1/whoami", {header});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, kOperatorRequired);
  }
  EXPECT_EQ(authFile(), stamped);

  // Unknown ids, well-formed or not, are 404 and leave the file as it was.
  for (const char* unknown : {"000000000000", "nope"}) {
    Reply r = call("DELETE", std::string("/api/v1/techs/") + unknown, {}, {admin});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, errBody("no such access code"));
  }
  EXPECT_EQ(authFile(), stamped);
  // Revoking is 204 and the code stops working at once; the file's list is then empty.
  Reply revoked = call("DELETE", "/api/v1/techs/" + id, {}, {admin});
  EXPECT_EQ(revoked.status, 204);
  EXPECT_EQ(revoked.body, "");
  EXPECT_EQ(get("/api/v1/whoami", {bearer(code)}).status, 401);
  EXPECT_EQ(get("/api/v1/techs", {admin}).body, "[]\n");
  EXPECT_NE(authFile().find("\"techs\": []"), std::string::npos) << authFile();
}

// Five wrong passwords lock the host out; a malformed body is not counted.
TEST_P(AuthE2E, LockOutAfterFiveWrongPasswords) {
  setup();
  // Six malformed bodies, more than the limit, come first; the five wrong passwords after them are
  // still 401, not 429, which shows the malformed ones were not counted.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(post("/api/v1/auth/login", "{").status, 400);
  for (int i = 0; i < 5; ++i) {
    Reply r = post("/api/v1/auth/login", R"({"password":"wrong password"})");
    EXPECT_EQ(r.status, 401) << i;
    EXPECT_EQ(r.body, errBody("wrong password"));
  }
  // The sixth attempt is 429 even with the right password.
  Reply locked = post("/api/v1/auth/login", R"({"password":"first-run password"})");
  EXPECT_EQ(locked.status, 429);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(locked.body, m,
                               std::regex(R"(\{"error":"too many failed attempts \xE2\x80\x94 try again in (\d+) seconds"\}\n)")))
      << locked.body;
  int secs = std::stoi(m[1]);
  // The wait reported lies between 50 and 60 seconds, allowing for the time the test took since
  // the lock began; Retry-After must carry the same number.
  EXPECT_GE(secs, 50);
  EXPECT_LE(secs, 60);
  EXPECT_EQ(locked.header("Retry-After"), std::to_string(secs));
  EXPECT_EQ(post("/api/v1/auth/login", "{").status, 429) << "the body is read while locked out";
}

// Failed logins, the lock and wrong codes reach the server's log with the client's
// address, and what was tried never does.
TEST_P(AuthE2E, FailuresAreLoggedWithTheAddressNotTheSecret) {
  setup();
  const std::string guess = "guess-that-must-not-be-logged";
  // Five wrong guesses, exactly enough to trigger the lock once.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(post("/api/v1/auth/login", R"({"password":")" + guess + "\"}").status, 401);
  const std::string wrongCode = "VSQ-WRONG-CODEX";
  EXPECT_EQ(get("/api/v1/whoami", {bearer(wrongCode)}).status, 401);
  // Counts the log lines that contain a substring, so each failure must be logged on a line of its
  // own.
  auto count = [&](const std::string& part) {
    int n = 0;
    for (const auto& line : server_.logLines()) n += line.find(part) != std::string::npos;
    return n;
  };
  // The wrong-code line is waited for; once it is there, the login and lock lines are checked
  // directly.
  EXPECT_TRUE(eventually([&] { return count("wrong access code from 127.0.0.1") == 1; })) << server_.log();
  EXPECT_EQ(count("failed admin login from 127.0.0.1"), 5) << server_.log();
  EXPECT_EQ(count("admin login from 127.0.0.1 locked for 60 seconds after 5 failed attempts"), 1) << server_.log();
  // Neither the guessed password, the wrong code nor the real password may appear anywhere in the
  // log.
  EXPECT_EQ(count(guess), 0);
  EXPECT_EQ(count(wrongCode), 0);
  EXPECT_EQ(count(kPassword), 0);
}

// Past the limit of wrong codes from its address, a client's Bearer requests are
// answered 429 with Retry-After, right code or not; the admin cookie still works.
TEST_P(AuthE2E, WrongCodesPastTheLimitAreRefusedWithRetryAfter) {
  const std::string admin = cookieHeader(setup());
  Reply made = post("/api/v1/techs", R"({"name":"tech"})", {admin});
  ASSERT_EQ(made.status, 201);
  const std::string code = json::decode(made.body).value()["code"];
  for (int i = 0; i < 9; ++i) EXPECT_EQ(get("/api/v1/whoami", {bearer("VSQ-AAAAA-AAAA" + std::to_string(i))}).status, 401);
  // This right code does not reset the count: the next wrong code is still the tenth.
  EXPECT_EQ(get("/api/v1/whoami", {bearer(code)}).status, 200) << "a right code below the limit was refused";
  // The tenth wrong code is refused as the first past the limit.
  for (const std::string& presented : {std::string("VSQ-AAAAA-BBBBB"), std::string("VSQ-AAAAA-CCCCC"), code}) {
    Reply r = get("/api/v1/whoami", {bearer(presented)});
    EXPECT_EQ(r.status, 429);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.body, m,
                                 std::regex(R"(\{"error":"too many wrong access codes \xE2\x80\x94 try again in (\d+) seconds"\}\n)")))
        << r.body;
    EXPECT_EQ(r.header("Retry-After"), m[1].str());
    // At least 55 seconds of the wait remain, checked right after the limit was passed.
    EXPECT_GE(std::stoi(m[1]), 55);
  }
  EXPECT_EQ(get("/api/v1/whoami").status, 401) << "a request without a code is not a wrong code";
  EXPECT_EQ(get("/api/v1/whoami", {admin}).status, 200);
  // The cookie wins even next to a wrong code, and the code limit does not apply to it.
  EXPECT_EQ(get("/api/v1/whoami", {admin, bearer("VSQ-AAAAA-DDDDD")}).status, 200);
}

// The key of the access codes is made with the first code, readable by the server
// alone, and never leaves the data directory: a backup does not carry it.
TEST_P(AuthE2E, CodeKeyNeverInABackup) {
  const std::string admin = cookieHeader(setup());
  const std::string keyPath = server_.dataDir() + "/codes.key";
  // Setup alone does not make the key file.
  EXPECT_FALSE(std::filesystem::exists(keyPath)) << "made before any code needed it";
  ASSERT_EQ(post("/api/v1/techs", R"({"name":"tech"})", {admin}).status, 201);
  const std::string key = readWholeFile(keyPath);
  // 65 bytes; the first 64 are the part searched for in the auth file and the backup.
  ASSERT_EQ(key.size(), 65u) << key;
  // Mode 0600: read and write for the owner only.
  EXPECT_EQ(std::filesystem::status(keyPath).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(authFile().find(key.substr(0, 64)), std::string::npos);

  // The backup body is searched as plain bytes: it must name data/auth.json but neither the key
  // file's name nor the key.
  Reply backup = get("/api/v1/backup", {admin});
  ASSERT_EQ(backup.status, 200);
  EXPECT_NE(backup.body.find("data/auth.json"), std::string::npos);
  EXPECT_EQ(backup.body.find("codes.key"), std::string::npos);
  EXPECT_EQ(backup.body.find(key.substr(0, 64)), std::string::npos);
}

// Parallel guesses cannot outrun the lock-out while their keys are derived.
TEST_P(AuthE2E, ParallelWrongPasswordsAreCappedByTheLockOut) {
  setup();
  // Ten wrong guesses at once, twice the limit of five failures.
  constexpr int kGuesses = 10;
  std::vector<long> statuses(kGuesses);
  std::vector<std::thread> threads;
  for (int i = 0; i < kGuesses; ++i)
    threads.emplace_back([&, i] { statuses[i] = post("/api/v1/auth/login", R"({"password":"a wrong guess"})").status; });
  for (auto& t : threads) t.join();
  int checked = 0;
  for (long s : statuses) {
    // Each guess is either checked (401) or stopped by the lock (429); at most five may be
    // checked.
    EXPECT_TRUE(s == 401 || s == 429) << s;
    checked += s == 401;
  }
  EXPECT_LE(checked, 5) << "more guesses were checked than the lock-out allows";
  // After the burst the host is locked out even for the right password.
  EXPECT_EQ(post("/api/v1/auth/login", R"({"password":"first-run password"})").status, 429);
}

// Of setups arriving together exactly one chooses the password.
TEST_P(AuthE2E, ConcurrentSetupsExactlyOneSucceeds) {
  // Six callers, alternating HTTP/1.1 and HTTP/2 by the parity of their index.
  constexpr int kCallers = 6;
  std::vector<Reply> replies(kCallers);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i)
    threads.emplace_back([&, i] {
      Call c;
      c.method = "POST";
      c.url = server_.baseURL() + "/api/v1/auth/setup";
      c.proto = i % 2 ? Proto::http2 : Proto::http1;
      c.body = R"({"password":"password number )" + std::to_string(i) + "\"}";
      // Each thread builds its call, then spins until all six are ready, so the requests leave as
      // close together as possible.
      ++ready;
      while (ready < kCallers) std::this_thread::yield();
      replies[i] = perform(c);
    });
  for (auto& t : threads) t.join();
  int winner = -1;
  for (int i = 0; i < kCallers; ++i) {
    if (replies[i].status == 200) {
      EXPECT_EQ(winner, -1) << "two setups succeeded";
      winner = i;
      EXPECT_FALSE(tokenOf(replies[i]).empty());
    } else {
      // The transport error is printed for a reply that failed without reaching the server, where
      // the status is not 409.
      EXPECT_EQ(replies[i].status, 409) << replies[i].error;
      EXPECT_EQ(replies[i].body, errBody("admin password is already set"));
      EXPECT_FALSE(replies[i].has("Set-Cookie"));
    }
  }
  ASSERT_NE(winner, -1);
  // The winner's password first: the losers' five failures then end in the lock-out.
  auto login = [&](int i) { return post("/api/v1/auth/login", R"({"password":"password number )" + std::to_string(i) + "\"}"); };
  EXPECT_EQ(login(winner).status, 200);
  for (int i = 0; i < kCallers; ++i) {
    if (i == winner) continue;
    EXPECT_EQ(login(i).status, 401) << i;
  }
}

// A login deriving its key holds up no one: while logins run, requests with the
// session cookie and with an access code keep completing.
TEST_P(AuthE2E, LoginsInProgressDoNotHoldUpOtherRequests) {
  const std::string admin = cookieHeader(setup());
  Reply made = post("/api/v1/techs", R"({"name":"tech"})", {admin});
  ASSERT_EQ(made.status, 201);
  const std::string code = json::decode(made.body).value()["code"];

  constexpr int kLogins = 4;  // below the lock-out's limit of attempts in progress
  std::atomic<int> loginsDone{0};
  std::vector<long> loginStatus(kLogins);
  const auto start = Clock::now();
  std::vector<std::thread> logins;
  for (int i = 0; i < kLogins; ++i)
    logins.emplace_back([&, i] {
      loginStatus[i] = post("/api/v1/auth/login", R"({"password":"first-run password"})").status;
      ++loginsDone;
    });

  // servedDuring counts only requests completed before any login had finished.
  int servedDuring = 0, total = 0;
  Clock::duration lastServed{};
  while (loginsDone < kLogins) {
    // Cookie and code requests alternate, so both are shown not to wait for the logins.
    Reply r = get("/api/v1/whoami", {total % 2 ? bearer(code) : admin});
    EXPECT_EQ(r.status, 200) << r.body;
    ++total;
    if (loginsDone == 0) {
      ++servedDuring;
      lastServed = Clock::now() - start;
    }
  }
  for (auto& t : logins) t.join();
  // All four logins succeed: four attempts in progress stay below the lock-out's limit.
  for (long s : loginStatus) EXPECT_EQ(s, 200);
  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  // The printed figures are for reading in the test output; the check is the assertion below.
  std::printf("%d requests served while %d logins derived their keys (the last of them after %lld ms; logins done after %lld ms)\n",
              servedDuring, kLogins, static_cast<long long>(ms(lastServed)),
              static_cast<long long>(ms(Clock::now() - start)));
  // At least three cookie or code requests must finish while every login is still in progress.
  EXPECT_GE(servedDuring, 3) << "requests waited for the logins";
}

// Restarting the same ServerProcess keeps its data directory, so stored codes are read back while
// sessions, held in memory, are gone.
TEST(AuthRestartTest, SessionsEndAtRestartAndCodesSurvive) {
  ServerProcess s;
  ASSERT_TRUE(s.start());
  Reply r = request("POST", s.baseURL() + "/api/v1/auth/setup", R"({"password":"first-run password"})");
  const std::string admin = cookieHeader(tokenOf(r));
  Reply made = request("POST", s.baseURL() + "/api/v1/techs", R"({"name":"tech"})", Proto::http1, {admin});
  ASSERT_EQ(made.status, 201);
  const std::string code = json::decode(made.body).value()["code"];
  s.stop();

  ASSERT_TRUE(s.start());
  // The cookie from before the restart is now 401 and reported as not authenticated.
  EXPECT_EQ(get(s.baseURL() + "/api/v1/whoami", Proto::http1, {admin}).status, 401);
  EXPECT_EQ(get(s.baseURL() + "/api/v1/auth", Proto::http1, {admin}).body,
            "{\"setup_required\":false,\"authenticated\":false}\n");
  // The code still works after the restart, here over HTTP/2.
  EXPECT_EQ(get(s.baseURL() + "/api/v1/whoami", Proto::http2, {bearer(code)}).body,
            "{\"role\":\"technician\",\"name\":\"tech\"}\n");
}

TEST(AuthStartupTest, UnreadableOrCorruptAuthFileStopsStartUp) {
  // Two runs: auth.json whose techs member is an object instead of a list, and auth.json as a
  // directory.
  for (bool corrupt : {true, false}) {
    SCOPED_TRACE(corrupt ? "corrupt" : "unreadable");
    ServerProcess s;
    const std::string path = s.dataDir() + "/auth.json";
    std::filesystem::create_directories(s.dataDir());
    if (corrupt)
      std::ofstream(path) << R"({"techs": {"not": "a list"}})";
    else
      std::filesystem::create_directory(path);
    // The server gets its data directory, a free loopback port and -no-discovery, and must exit
    // with status 1 instead of coming up.
    ASSERT_TRUE(s.launch({"-data", s.dataDir(), "-addr", "127.0.0.1:" + std::to_string(freePort()), "-no-discovery"}));
    EXPECT_EQ(s.waitExit(), std::optional<int>(1)) << s.log();
    // Only the end of the log is compared, so earlier output does not matter.
    const std::string want = corrupt ? "ostrevaine-server: auth: corrupt " + path + ": json: member \"techs\" must be a list\n"
                                     : "ostrevaine-server: read " + path + ": Is a directory\n";
    const std::string log = s.log();
    ASSERT_GE(log.size(), want.size()) << log;
    EXPECT_EQ(log.substr(log.size() - want.size()), want);
    // No cert.pem proves start-up stopped at the credential store, before any certificate was
    // made.
    EXPECT_FALSE(std::filesystem::exists(s.dataDir() + "/cert.pem")) << "start-up went on past the credential store";
  }
}

}  // namespace
}  // namespace tarrow::testing
