// Driver packs and deployment profiles end to end over HTTPS: the administrator
// uploads packs and manages profiles; a technician's deploy client matches packs to
// its model, downloads them with byte ranges, reads profiles and draws sequence
// numbers, which stay unique across a restart and under concurrent requests. Also the
// admin-only refusals and the bad input that must change nothing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "support/client.h"
#include "support/server_process.h"
#include "support/session.h"

namespace tarrow::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;


// Bytes fixed by the seed, so a download can be compared byte for byte with what was uploaded.
std::string pattern(size_t n) { return pseudoRandomBytes(n, 12345); }

// The exact error body the server sends, trailing newline included.
std::string errBody(const std::string& message) { return "{\"error\":\"" + message + "\"}\n"; }
constexpr char kAdminRequired[] = "admin login required";
constexpr char kBadProfile[] = "body must be a profile with a non-empty name";

// Permission bits of a file, or 0 when stat fails, so a missing file fails any mode check.
unsigned modeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Each test gets a fresh server in SetUp, so no pack or profile carries over; parameterized over
// the protocol.
class DriversE2E : public ::testing::TestWithParam<Proto> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    creds_ = signIn(server_.baseURL());
  }

  // Fails the test on any transport error but still returns the reply, so status and body checks
  // run.
  Reply call(const std::string& method, const std::string& path, const std::string& body,
             const std::string& who, std::vector<std::string> extra = {}) {
    Reply r = callAs(server_.baseURL(), GetParam(), method, path, body, who, std::move(extra));
    EXPECT_EQ(r.error, "") << method << " " << path;
    return r;
  }
  // Parsed without exceptions: a body that is not JSON gives a discarded value instead of
  // throwing.
  json parsed(const Reply& r) { return json::parse(r.body, nullptr, false); }

  std::string storeDir() const { return server_.dataDir() + "/store"; }

  ServerProcess server_;
  Credentials creds_;
};

INSTANTIATE_TEST_SUITE_P(Protocols, DriversE2E, ::testing::Values(Proto::http1, Proto::http2),
                         [](const auto& info) { return std::string(protoName(info.param)); });

TEST_P(DriversE2E, UploadMatchDownloadDelete) {
  EXPECT_EQ(call("GET", "/api/v1/drivers", "", creds_.admin).body, "[]\n");
  EXPECT_EQ(call("GET", "/api/v1/drivers/match?model=x", "", creds_.tech).body,
            "{\"model\":\"x\",\"packs\":null}\n");

  const std::string content = pattern(700 * 1024);
  // The name " Lat 7440 " is trimmed to "Lat 7440"; the models "Latitude 7440, OptiPlex ,, " are
  // split on commas, each trimmed and the empty ones dropped, leaving two.
  Reply up = call("POST", "/api/v1/drivers?name=%20Lat%207440%20&models=Latitude%207440,%20OptiPlex%20,,%20",
                  content, creds_.admin);
  ASSERT_EQ(up.status, 201) << up.body;
  json lat = parsed(up);
  const std::string id = lat["id"];
  EXPECT_EQ(lat["name"], "Lat 7440");
  EXPECT_EQ(lat["models"], json::array({"Latitude 7440", "OptiPlex"}));
  EXPECT_EQ(lat["size_bytes"], content.size());
  EXPECT_EQ(lat["sha256"], sha256Hex(content));
  // An upload made with the administrator's session is attributed to the web console.
  EXPECT_EQ(lat["created_by"], "web console");
  EXPECT_EQ(fs::file_size(storeDir() + "/drivers/" + id + ".zip"), content.size());

  // With only blank models the pack gets "*", the entry that fits any model; an empty body makes a
  // 0-byte pack.
  Reply generic = call("POST", "/api/v1/drivers?name=Generic&models=%20,%20,", "", creds_.admin);
  ASSERT_EQ(generic.status, 201) << generic.body;
  const std::string genericID = parsed(generic)["id"];
  EXPECT_EQ(parsed(generic)["models"], json::array({"*"}));
  EXPECT_EQ(parsed(generic)["size_bytes"], 0);

  // Newest first, for the list and the match; the model comes back as sent.
  json list = parsed(call("GET", "/api/v1/drivers", "", creds_.admin));
  // Newest first: Generic, uploaded second, comes first.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], genericID);
  EXPECT_EQ(list[1], lat);
  // " Dell LATITUDE 7440 " still matches the "Latitude 7440" pack despite other case and extra
  // words, while the reply echoes the model untrimmed.
  json match = parsed(call("GET", "/api/v1/drivers/match?model=%20Dell%20LATITUDE%207440%20", "", creds_.tech));
  EXPECT_EQ(match["model"], " Dell LATITUDE 7440 ");
  ASSERT_EQ(match["packs"].size(), 2u);
  EXPECT_EQ(match["packs"][0]["id"], genericID);
  EXPECT_EQ(match["packs"][1], lat);
  json none = parsed(call("GET", "/api/v1/drivers/match", "", creds_.tech));
  EXPECT_EQ(none["model"], "");
  EXPECT_EQ(none["packs"].size(), 1u) << "an absent model fits only \"*\"";

  // The technician downloads: whole, a resumed range, a conditional request.
  const std::string file = "/api/v1/drivers/" + id + "/file";
  Reply whole = call("GET", file, "", creds_.tech);
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == content) << "downloaded bytes differ";
  EXPECT_EQ(whole.header("Content-Disposition"), "attachment; filename=\"" + id + ".zip\"");
  EXPECT_EQ(whole.header("Content-Type"), "application/zip");
  EXPECT_EQ(whole.header("Content-Length"), std::to_string(content.size()));
  const std::string lastModified = whole.header("Last-Modified");
  EXPECT_FALSE(lastModified.empty());
  // A resumed download from byte 500000 of 716800 (700 KiB): 206 with the rest, Content-Range
  // "bytes 500000-716799/716800"; If-Range carries the validator the first reply gave.
  Reply part = call("GET", file, "", creds_.tech, {"Range: bytes=500000-", "If-Range: " + lastModified});
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == content.substr(500000));
  EXPECT_EQ(part.header("Content-Range"),
            "bytes 500000-" + std::to_string(content.size() - 1) + "/" + std::to_string(content.size()));
  EXPECT_EQ(call("GET", file, "", creds_.tech, {"If-Modified-Since: " + lastModified}).status, 304);
  // A range that starts past the end gets 416.
  EXPECT_EQ(call("GET", file, "", creds_.tech, {"Range: bytes=99999999-"}).status, 416);
  Reply head = call("HEAD", file, "", creds_.tech);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  // Twelve characters, the length of a real id, naming no pack.
  Reply unknown = call("GET", "/api/v1/drivers/000000000000/file", "", creds_.tech);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, errBody("no such driver pack"));

  // Only the administrator lists, uploads and deletes.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/drivers"}, {"DELETE", "/api/v1/drivers/" + id}}) {
    Reply r = call(method, path, "", creds_.tech);
    EXPECT_EQ(r.status, 401) << method << " " << path;
    EXPECT_EQ(r.body, errBody(kAdminRequired));
  }
  // Without credentials even the technician's routes refuse.
  EXPECT_EQ(call("GET", "/api/v1/drivers/match?model=x", "", "").status, 401);
  EXPECT_EQ(call("GET", file, "", "").status, 401);

  EXPECT_EQ(call("DELETE", "/api/v1/drivers/" + genericID, "", creds_.admin).status, 204);
  Reply again = call("DELETE", "/api/v1/drivers/" + genericID, "", creds_.admin);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, errBody("no such driver pack"));
  // With Generic gone, no pack fits an absent model, and packs is null again as in an empty store.
  EXPECT_EQ(call("GET", "/api/v1/drivers/match", "", creds_.tech).body, "{\"model\":\"\",\"packs\":null}\n");
  EXPECT_FALSE(fs::exists(storeDir() + "/drivers/" + genericID + ".zip"));
  // The pack list is readable by all (0644), unlike profiles.json, which is 0600.
  EXPECT_EQ(modeOf(storeDir() + "/drivers.json"), 0644u);
}

// Refusals that come before the body is read are sent over HTTP/1.1 whatever the
// parameter: the reset that ends such an HTTP/2 stream is mishandled by this
// platform's libcurl.
TEST_P(DriversE2E, UploadRefusalsAndBrokenUploadLeaveNothing) {
  // Built by hand with no protocol set; the tests rely on this being HTTP/1.1, per the note above.
  Call c;
  c.method = "POST";
  c.body = "PK\3\4 data";
  // "%20%09" decodes to a space and a tab, and a name of only blanks counts as missing.
  for (auto [query, who, status, message] : std::vector<std::tuple<std::string, std::string, long, std::string>>{
           {"", creds_.admin, 400, "query parameter 'name' is required"},
           {"?name=%20%09&models=a", creds_.admin, 400, "query parameter 'name' is required"},
           {"?name=x", creds_.tech, 401, kAdminRequired},
       }) {
    c.url = server_.baseURL() + "/api/v1/drivers" + query;
    c.headers = {who};
    Reply r = perform(c);
    EXPECT_EQ(r.status, status) << query;
    EXPECT_EQ(r.body, errBody(message)) << query;
  }

  // More than the volume has free: refused before the body is read.
  size_t sent = 0;
  // Declares 2^50 bytes (1125899906842624); the empty "Expect:" header stops libcurl from waiting
  // for 100-continue, so the client starts sending at once and `sent` records how much went out.
  Call huge = abortingUpload(server_.baseURL() + "/api/v1/drivers?name=huge", Proto::http1, {creds_.admin, "Expect:"},
                             int64_t{1} << 50, 256u << 20, &sent);
  Reply refused = perform(huge);
  EXPECT_EQ(refused.status, 507) << refused.error;
  EXPECT_EQ(refused.body.rfind("{\"error\":\"driver upload failed: the upload of 1125899906842624 bytes does not "
                               "fit: only ",
                               0),
            0u)
      << refused.body;
  // Under 32 MiB sent shows the refusal came from the declared size, not from reading the body.
  EXPECT_LT(sent, 32u << 20) << "the server read the body of an upload it had to refuse";

  // A declared 100 MiB upload is cut off partway, over the test's protocol.
  Call broken = abortingUpload(server_.baseURL() + "/api/v1/drivers?name=broken", GetParam(), {creds_.admin},
                               100 << 20, 4u << 20);
  EXPECT_NE(perform(broken).error, "");
  // Polled, since the server removes the partial file after the connection drops.
  EXPECT_TRUE(eventually([&] { return fs::is_empty(storeDir() + "/drivers"); }))
      << "a partial file was left in the drivers folder";
  EXPECT_EQ(call("GET", "/api/v1/drivers", "", creds_.admin).body, "[]\n");
  // A failed upload never creates the pack list file.
  EXPECT_FALSE(fs::exists(storeDir() + "/drivers.json"));
}

TEST_P(DriversE2E, ProfilesAndSequenceNumbers) {
  EXPECT_EQ(call("GET", "/api/v1/profiles", "", creds_.tech).body, "[]\n");

  // Each bad body gets the same 400: not an object, no name or a blank or non-string name, fields
  // of the wrong type, or JSON cut short.
  for (const char* body : {"", "not json", "[]", "\"Lab\"", "null", "{}", R"({"name":"  \t"})", R"({"name":7})",
                           R"({"name":"Lab","next_seq":"1"})", R"({"name":"Lab","admin_password":false})",
                           R"({"name":"Lab","created_at":"yesterday"})", R"({"name":"Lab")"}) {
    Reply r = call("POST", "/api/v1/profiles", body, creds_.admin);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, errBody(kBadProfile)) << body;
  }
  EXPECT_FALSE(fs::exists(storeDir() + "/profiles.json")) << "bad input changes nothing";

  // Create; what follows the first JSON value is not read.
  Reply made = call("POST", "/api/v1/profiles",
                    R"({"name":" Lab ","name_template":"LAB-{SEQ:3}","admin_user":"setup",)"
                    R"("admin_password":"p<w>","domain_join_blob":"QUJD","next_seq":100,"id":""} and then some)",
                    creds_.admin);
  // Creating a profile replies 200, not 201; the text after the first JSON value is ignored and an
  // empty id means a new profile.
  ASSERT_EQ(made.status, 200) << made.body;
  json lab = parsed(made);
  const std::string id = lab["id"];
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(lab["name"], " Lab ") << "the name is stored as sent";
  EXPECT_EQ(lab["next_seq"], 100);
  EXPECT_NE(made.body.find("\"admin_password\":\"p\\u003cw\\u003e\""), std::string::npos) << made.body;
  // 0600 because the file holds admin passwords and domain-join data.
  EXPECT_EQ(modeOf(storeDir() + "/profiles.json"), 0600u);

  // The technician reads it whole, password and domain-join data included.
  EXPECT_EQ(parsed(call("GET", "/api/v1/profiles", "", creds_.tech)), json::array({lab}));
  EXPECT_EQ(parsed(call("GET", "/api/v1/profiles/" + id, "", creds_.tech)), lab);
  // A draw returns the counter and then advances it: 100, then 101, whichever role asks.
  EXPECT_EQ(call("POST", "/api/v1/profiles/" + id + "/nextseq", "", creds_.tech).body, "{\"seq\":100}\n");
  EXPECT_EQ(call("POST", "/api/v1/profiles/" + id + "/nextseq", "", creds_.admin).body, "{\"seq\":101}\n");

  // An update keeps created_at and the counter and empties what it leaves out.
  Reply upd = call("POST", "/api/v1/profiles", R"({"id":")" + id + R"(","name":"Lab 2","next_seq":1})", creds_.admin);
  ASSERT_EQ(upd.status, 200) << upd.body;
  json lab2 = parsed(upd);
  EXPECT_EQ(lab2, (json{{"id", id}, {"name", "Lab 2"}, {"next_seq", 102}, {"created_at", lab["created_at"]}}));
  // Updating an id that does not exist creates nothing and gets 404.
  Reply missing = call("POST", "/api/v1/profiles", R"({"id":"0123456789ab","name":"x"})", creds_.admin);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, errBody("no such profile to update"));

  // Admin-only routes refuse the technician.
  for (auto [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/api/v1/profiles", R"({"name":"sneaky"})"}, {"DELETE", "/api/v1/profiles/" + id, ""}}) {
    Reply r = call(method, path, body, creds_.tech);
    EXPECT_EQ(r.status, 401) << method << " " << path;
    EXPECT_EQ(r.body, errBody(kAdminRequired));
  }
  EXPECT_EQ(call("GET", "/api/v1/profiles", "", "").status, 401);
  EXPECT_EQ(call("POST", "/api/v1/profiles/" + id + "/nextseq", "", "").status, 401);

  // Numbers drawn before a restart are never drawn again.
  server_.stop();
  // The same ServerProcess starts again over the same data, so the counter must come back from
  // disk.
  ASSERT_TRUE(server_.start());
  // 102, the next unused number, not 100 from the profile's creation.
  EXPECT_EQ(call("POST", "/api/v1/profiles/" + id + "/nextseq", "", creds_.tech).body, "{\"seq\":102}\n");

  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/profiles/000000000000"},
           {"POST", "/api/v1/profiles/000000000000/nextseq"},
       }) {
    Reply r = call(method, path, "", creds_.tech);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, errBody("no such profile")) << path;
  }
  // A fresh administrator session, taken by logging in with the password.
  Reply adminAgain = call("POST", "/api/v1/auth/login", R"({"password":"e2e password 1"})", "");
  ASSERT_EQ(adminAgain.status, 200);
  std::string cookie = adminAgain.header("Set-Cookie");
  // Only the name=value pair before the first ';' is kept as a Cookie header; the attributes are
  // dropped.
  cookie = "Cookie: " + cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(call("DELETE", "/api/v1/profiles/" + id, "", cookie).status, 204);
  Reply gone = call("DELETE", "/api/v1/profiles/" + id, "", cookie);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, errBody("no such profile"));
  EXPECT_EQ(call("GET", "/api/v1/profiles", "", creds_.tech).body, "[]\n");
}

// 6 threads draw 8 numbers each from a profile created without next_seq; the 48 draws must be
// exactly 1 to 48, each once.
TEST_P(DriversE2E, ConcurrentSequenceRequestsGetDistinctNumbers) {
  Reply made = call("POST", "/api/v1/profiles", R"({"name":"busy"})", creds_.admin);
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string url = server_.baseURL() + "/api/v1/profiles/" + parsed(made)["id"].get<std::string>() + "/nextseq";
  constexpr int kThreads = 6, kEach = 8;
  std::vector<std::vector<long>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Reply r = request("POST", url, "", GetParam(), {creds_.tech});
        json v = json::parse(r.body, nullptr, false);
        // A failed draw records -1, which makes the set differ from 1..48, as any duplicate would
        // by leaving it short.
        got[t].push_back(r.status == 200 && v.contains("seq") ? v["seq"].get<long>() : -1);
      }
    });
  for (std::thread& t : threads) t.join();
  std::set<long> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  std::set<long> want;
  for (long n = 1; n <= kThreads * kEach; ++n) want.insert(n);
  EXPECT_EQ(all, want);
}

}  // namespace
}  // namespace tarrow::testing
