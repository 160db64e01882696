// The storage endpoints end to end: where the store lives and how full its volume is,
// adopting another directory, migrating the library with every file checked, the
// refusals, the saved setting at the next start, and an upload in flight during a
// migration.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/client.h"
#include "support/held_upload.h"
#include "support/server_process.h"
#include "support/session.h"
#include "support/store_fixtures.h"

namespace tarrow::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A new admin session on a server whose password the session helper set.
std::string login(const std::string& baseURL) {
  Reply r = request("POST", baseURL + "/api/v1/auth/login", R"({"password":"e2e password 1"})");
  EXPECT_EQ(r.status, 200) << r.body;
  std::smatch m;
  std::string set = r.header("Set-Cookie");
  static const std::regex cookie("ostrevaine_session=([0-9a-f]{64});.*");
  return std::regex_match(set, m, cookie) ? "Cookie: ostrevaine_session=" + m[1].str() : "";
}

std::string fileSHA(const std::string& path) { return sha256Hex(readWholeFile(path)); }

int countLines(const ServerProcess& s, const std::string& text) {
  int n = 0;
  for (const auto& line : s.logLines()) n += line.find(text) != std::string::npos;
  return n;
}

class StorageE2E : public ::testing::TestWithParam<Proto> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    creds_ = signIn(server_.baseURL());
  }

  Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    return callAs(server_.baseURL(), GetParam(), method, path, body, creds_.admin);
  }
  json status() {
    Reply r = call("GET", "/api/v1/storage");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  Reply change(const std::string& path, bool migrate) {
    return call("POST", "/api/v1/storage", json{{"path", path}, {"migrate", migrate}}.dump());
  }
  json upload(const std::string& name, const std::string& content) {
    Reply r = call("POST", "/api/v1/images?name=" + name, content);
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  std::string builtIn() const { return server_.dataDir() + "/store"; }

  ServerProcess server_;
  Credentials creds_;
};

TEST_P(StorageE2E, MigrateThenAdoptAndKeepTheSettingAcrossARestart) {
  json st = status();
  EXPECT_EQ(st["path"], builtIn());
  EXPECT_EQ(st["source"], "default");
  EXPECT_FALSE(st.contains("fell_from"));
  EXPECT_EQ(st["image_count"], 0);
  EXPECT_GT(st["free_bytes"].get<uint64_t>(), 0u);
  EXPECT_GE(st["total_bytes"].get<uint64_t>(), st["free_bytes"].get<uint64_t>());

  std::map<std::string, std::string> sha;  // file name in the store -> SHA-256
  int64_t bytes = 0;
  for (int i = 0; i < 3; ++i) {
    std::string content = pseudoRandomBytes((1 << 20) + i * 4099, 7 + i);
    json im = upload("img" + std::to_string(i), content);
    sha["images/" + im["id"].get<std::string>() + ".wim"] = sha256Hex(content);
    bytes += content.size();
  }
  Reply pack = call("POST", "/api/v1/drivers?name=Dell&models=Latitude", "pack bytes");
  ASSERT_EQ(pack.status, 201) << pack.body;
  sha["drivers/" + json::parse(pack.body)["id"].get<std::string>() + ".zip"] = sha256Hex("pack bytes");
  ASSERT_EQ(call("POST", "/api/v1/profiles", R"({"name":"Lab","next_seq":7})").status, 200);
  std::string images = call("GET", "/api/v1/images").body, drivers = call("GET", "/api/v1/drivers").body,
              profiles = call("GET", "/api/v1/profiles").body;

  // Migrate: every file arrives whole, the catalogs carry over, the old place empties.
  std::string moved = server_.dir() + "/volumes/moved";
  Reply r = change("  " + moved + "//./ ", true);
  ASSERT_EQ(r.status, 200) << r.body;
  st = json::parse(r.body);
  EXPECT_EQ(st["path"], moved);
  EXPECT_EQ(st["source"], "config");
  EXPECT_EQ(st["image_count"], 3);
  EXPECT_EQ(st["images_bytes"], bytes);
  for (const auto& [name, digest] : sha) {
    EXPECT_EQ(fileSHA(moved + "/" + name), digest) << name;
    EXPECT_FALSE(fs::exists(builtIn() + "/" + name)) << name;
  }
  for (const char* f : {"catalog.json", "drivers.json", "profiles.json"}) {
    EXPECT_TRUE(fs::exists(moved + "/" + f)) << f;
    EXPECT_FALSE(fs::exists(builtIn() + "/" + f)) << f;
  }
  EXPECT_EQ(call("GET", "/api/v1/images").body, images);
  EXPECT_EQ(call("GET", "/api/v1/drivers").body, drivers);
  EXPECT_EQ(call("GET", "/api/v1/profiles").body, profiles);
  EXPECT_EQ(countLines(server_, "image store now at " + moved + " (migrate=true)"), 1) << server_.log();
  EXPECT_EQ(readWholeFile(server_.dataDir() + "/config.json"), "{\n  \"image_store\": \"" + moved + "\"\n}");

  // Adopt an empty directory, given in a spelling that is not clean.
  const std::string adopted = server_.dir() + "/adopted/new";
  r = change(server_.dir() + "/adopted/./new/", false);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["path"], adopted);
  EXPECT_EQ(json::parse(r.body)["image_count"], 0);
  EXPECT_TRUE(fs::is_directory(adopted + "/images"));
  EXPECT_EQ(call("GET", "/api/v1/images").body, "[]\n");
  EXPECT_EQ(countLines(server_, "image store now at " + adopted + " (migrate=false)"), 1);

  // Adopting the migrated store again finds the library as it was.
  ASSERT_EQ(change(moved, false).status, 200);
  EXPECT_EQ(call("GET", "/api/v1/images").body, images);

  // The next start uses the saved setting.
  server_.stop();
  ASSERT_TRUE(server_.start());
  creds_.admin = login(server_.baseURL());
  st = status();
  EXPECT_EQ(st["path"], moved);
  EXPECT_EQ(st["source"], "config");
  EXPECT_EQ(st["image_count"], 3);
}

TEST_P(StorageE2E, UncataloguedFilesAreReportedNotRemoved) {
  EXPECT_FALSE(status().contains("uncatalogued_files"));
  // What a crash between an image's final rename and its catalog entry leaves behind.
  const std::string stray = builtIn() + "/images/0123456789ab.wim";
  std::ofstream(stray) << std::string(1000, 'w');
  json st = status();
  EXPECT_EQ(st["uncatalogued_files"], 1);
  EXPECT_EQ(st["uncatalogued_bytes"], 1000);
  EXPECT_EQ(st["image_count"], 0);
  EXPECT_TRUE(fs::exists(stray));
}

TEST_P(StorageE2E, RefusalsChangeNothing) {
  ASSERT_EQ(upload("keep", "keep me")["name"], "keep");
  fs::create_directories(server_.dir() + "/held");
  std::ofstream(server_.dir() + "/held/catalog.json") << "[]";
  std::ofstream(server_.dir() + "/file") << "x";
  fs::create_directory_symlink(builtIn(), server_.dir() + "/link");
  const std::string bad = "{\"error\":\"body must be JSON: {\\\"path\\\": \\\"...\\\", \\\"migrate\\\": true|false}\"}\n";

  for (const char* body : {"", "not json", "{}", R"({"path":"  \t "})", R"({"path":5})", R"({"path":"x","migrate":"yes"})"}) {
    Reply r = call("POST", "/api/v1/storage", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, bad) << body;
  }
  struct Case {
    std::string path;
    bool migrate;
    long status;
    std::string error;
  } cases[] = {
      {builtIn() + "/", true, 400, "image store is already at " + builtIn()},
      {builtIn() + "/./images/..", false, 400, "image store is already at " + builtIn()},
      {server_.dir() + "/link", true, 400, "image store is already at " + server_.dir() + "/link"},
      {server_.dataDir() + "/../data/store", true, 400, "image store is already at " + builtIn()},
      {builtIn() + "/images/sub", true, 400, "cannot migrate the image store into a folder inside it: " +
                                                 builtIn() + "/images/sub"},
      {server_.dir() + "/held", true, 422, "store: " + server_.dir() +
                                               "/held already contains an Ostrevaine store \u2014 set it without "
                                               "migration to adopt it instead"},
      {server_.dir() + "/file/store", true, 422, ""},
      {server_.dir() + "/file/store", false, 422, ""},
  };
  for (const Case& c : cases) {
    Reply r = change(c.path, c.migrate);
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(json::parse(r.body, nullptr, false)["error"], c.error) << c.path;
    }
  }
  json st = status();
  EXPECT_EQ(st["path"], builtIn());
  EXPECT_EQ(st["source"], "default");
  EXPECT_EQ(st["image_count"], 1);
  EXPECT_FALSE(fs::exists(server_.dataDir() + "/config.json"));
  EXPECT_EQ(fs::directory_iterator(server_.dir() + "/held")->path().filename(), "catalog.json");
  EXPECT_EQ(callAs(server_.baseURL(), GetParam(), "GET", "/api/v1/storage", "", creds_.tech).status, 401);
}

// A migration must not strand an upload that is still streaming into the current
// store: it is refused until the upload is in, then carries it over with the rest.
TEST_P(StorageE2E, MigrationWaitsForNoUploadInFlight) {
  std::string content = pseudoRandomBytes(3 << 20, 99);
  Call up;
  up.method = "POST";
  up.url = server_.baseURL() + "/api/v1/images?name=slow";
  up.proto = GetParam();
  up.headers = {creds_.admin};
  HeldUpload slow(up, content, 1 << 20);
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : fs::directory_iterator(builtIn() + "/images"))
      if (e.path().extension() == ".part") return true;
    return false;
  })) << "the upload never started";

  std::string target = server_.dir() + "/moved";
  Reply r = change(target, true);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body,
            "{\"error\":\"cannot move the image store while uploads or other writes into it are in progress\"}\n");
  EXPECT_FALSE(fs::exists(target)) << "refused before anything was made";

  Reply in = slow.finish();
  ASSERT_EQ(in.status, 201) << in.body << in.error;
  std::string id = json::parse(in.body)["id"];

  r = change(target, true);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(fileSHA(target + "/images/" + id + ".wim"), sha256Hex(content));
  EXPECT_EQ(json::parse(call("GET", "/api/v1/images").body)[0]["id"], id);
}

INSTANTIATE_TEST_SUITE_P(Protocols, StorageE2E, ::testing::Values(Proto::http1, Proto::http2),
                         [](const auto& info) { return std::string(protoName(info.param)); });

// A switch whose setting cannot be saved stands for the rest of the run, and says so.
TEST_P(StorageE2E, UnsavedSettingIsReported) {
  fs::create_directories(server_.dataDir() + "/config.json.tmp");  // config.json cannot be written
  std::string target = server_.dir() + "/elsewhere";
  Reply r = change(target, false);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json::parse(r.body)["error"].get<std::string>().rfind(
                "store switched but saving config failed: open " + server_.dataDir() + "/config.json.tmp", 0),
            0u)
      << r.body;
  EXPECT_EQ(status()["path"], target);
  EXPECT_FALSE(fs::exists(server_.dataDir() + "/config.json"));

  // A volume that cannot be queried (the directory went away) shows no space at all.
  fs::remove_all(target);
  json st = status();
  EXPECT_EQ(st["free_bytes"], 0);
  EXPECT_EQ(st["total_bytes"], 0);
}

TEST(StorageSource, FlagConfigAndFallback) {
  {
    ServerProcess s;
    std::string flag = s.dir() + "/flagged";
    ASSERT_TRUE(s.start({"-store", flag}));
    Credentials c = signIn(s.baseURL());
    json st = json::parse(callAs(s.baseURL(), Proto::http1, "GET", "/api/v1/storage", "", c.admin).body);
    EXPECT_EQ(st["path"], flag);
    EXPECT_EQ(st["source"], "flag");
    // A store the flag names is not moved away: the next start with the same flags
    // would serve the emptied directory.
    for (bool migrate : {true, false}) {
      Reply r = callAs(s.baseURL(), Proto::http1, "POST", "/api/v1/storage",
                       json{{"path", s.dir() + "/other"}, {"migrate", migrate}}.dump(), c.admin);
      EXPECT_EQ(r.status, 409) << r.body;
      EXPECT_NE(r.body.find("-store flag"), std::string::npos) << r.body;
    }
    EXPECT_FALSE(fs::exists(s.dataDir() + "/config.json"));
    EXPECT_FALSE(fs::exists(s.dir() + "/other"));
  }
  {
    ServerProcess s;
    std::string saved = s.dir() + "/saved";
    fs::create_directories(s.dataDir());
    std::ofstream(s.dataDir() + "/config.json") << json{{"image_store", saved}}.dump();
    ASSERT_TRUE(s.start());
    Credentials c = signIn(s.baseURL());
    json st = json::parse(callAs(s.baseURL(), Proto::http1, "GET", "/api/v1/storage", "", c.admin).body);
    EXPECT_EQ(st["path"], saved);
    EXPECT_EQ(st["source"], "config");
    EXPECT_FALSE(st.contains("fell_from"));
  }
  {
    // A saved location that fails: the built-in store, and where it fell from, until a
    // change clears it.
    ServerProcess s;
    fs::create_directories(s.dataDir());
    std::ofstream(s.dir() + "/file") << "x";
    std::string saved = s.dir() + "/file/store";
    std::ofstream(s.dataDir() + "/config.json") << json{{"image_store", saved}}.dump();
    ASSERT_TRUE(s.start());
    Credentials c = signIn(s.baseURL());
    json st = json::parse(callAs(s.baseURL(), Proto::http1, "GET", "/api/v1/storage", "", c.admin).body);
    EXPECT_EQ(st["path"], s.dataDir() + "/store");
    EXPECT_EQ(st["source"], "fallback");
    EXPECT_EQ(st["fell_from"], saved);
    Reply r = callAs(s.baseURL(), Proto::http1, "POST", "/api/v1/storage",
                     json{{"path", s.dir() + "/fresh"}}.dump(), c.admin);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["source"], "config");
    EXPECT_FALSE(json::parse(r.body).contains("fell_from"));
  }
}

// A crash on either side of a move's commit point (config.json naming the new store)
// leaves one whole library: the next start undoes a move that had not committed and
// finishes one that had, and a start on a directory the library left says where it went.
TEST(StorageCrash, UnfinishedMovesAreUndoneOrFinishedAtStart) {
  ServerProcess s;
  ASSERT_TRUE(s.start());
  Credentials c = signIn(s.baseURL());
  const std::string builtIn = s.dataDir() + "/store";
  std::map<std::string, std::string> content;  // image id -> bytes
  for (int i = 0; i < 2; ++i) {
    std::string bytes = pseudoRandomBytes((1 << 20) + i, 30 + i);
    Reply r = callAs(s.baseURL(), Proto::http1, "POST", "/api/v1/images?name=img" + std::to_string(i), bytes, c.admin);
    ASSERT_EQ(r.status, 201) << r.body;
    content[json::parse(r.body)["id"].get<std::string>()] = bytes;
  }
  auto servesTheLibrary = [&](const std::string& where) {
    ASSERT_TRUE(s.start());
    std::string admin = login(s.baseURL());
    json st = json::parse(callAs(s.baseURL(), Proto::http1, "GET", "/api/v1/storage", "", admin).body);
    EXPECT_EQ(st["path"], where);
    EXPECT_EQ(st["image_count"], 2);
    for (const auto& [id, bytes] : content) {
      Reply d = callAs(s.baseURL(), Proto::http1, "GET", "/api/v1/images/" + id + "/file", "", admin);
      EXPECT_EQ(d.status, 200);
      EXPECT_EQ(sha256Hex(d.body), sha256Hex(bytes)) << id;
    }
    EXPECT_FALSE(fs::exists(s.dataDir() + "/store-move.json"));
  };
  s.stop();

  // Before the commit point: partial copies and catalogs in the target, config.json
  // still naming the built-in store.
  const std::string half = s.dir() + "/volumes/half";
  const std::string firstId = content.begin()->first;
  put(half + "/images/" + firstId + ".wim", content.begin()->second.substr(0, 4096));
  put(half + "/catalog.json", "[]");
  put(half + "/migrating-from.txt", builtIn + "\n");
  put(s.dataDir() + "/store-move.json", json{{"from", builtIn}, {"to", half}}.dump());
  servesTheLibrary(builtIn);
  EXPECT_FALSE(fs::exists(half + "/images/" + firstId + ".wim"));
  EXPECT_FALSE(fs::exists(half + "/catalog.json"));
  EXPECT_FALSE(fs::exists(half + "/migrating-from.txt"));
  EXPECT_EQ(countLines(s, "undid the unfinished move from " + builtIn + " to " + half), 1) << s.log();
  {
    // A target a move left half-done is never adopted as it is.
    const std::string other = s.dir() + "/volumes/other-half";
    put(other + "/migrating-from.txt", builtIn + "\n");
    put(other + "/catalog.json", "[]");
    Reply r = callAs(s.baseURL(), Proto::http1, "POST", "/api/v1/storage", json{{"path", other}, {"migrate", false}}.dump(),
                     login(s.baseURL()));
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_NE(r.body.find("holds an unfinished move of the image library from " + builtIn), std::string::npos) << r.body;
  }

  // After the commit point: config.json names the new store, the old one is still whole.
  const std::string saved = s.dir() + "/saved-store", moved = s.dir() + "/volumes/moved";
  fs::copy(builtIn, saved, fs::copy_options::recursive);
  {
    std::string admin = login(s.baseURL());
    Reply r = callAs(s.baseURL(), Proto::http1, "POST", "/api/v1/storage", json{{"path", moved}, {"migrate", true}}.dump(),
                     admin);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  s.stop();
  fs::remove_all(builtIn);
  fs::copy(saved, builtIn, fs::copy_options::recursive);
  put(moved + "/migrating-from.txt", builtIn + "\n");
  put(s.dataDir() + "/store-move.json", json{{"from", builtIn}, {"to", moved}}.dump());
  servesTheLibrary(moved);
  EXPECT_FALSE(fs::exists(builtIn + "/catalog.json"));
  for (const auto& [id, bytes] : content) EXPECT_FALSE(fs::exists(builtIn + "/images/" + id + ".wim")) << id;
  EXPECT_EQ(readWholeFile(builtIn + "/moved-to.txt"), moved + "\n");
  EXPECT_FALSE(fs::exists(moved + "/migrating-from.txt"));
  s.stop();

  // A start told to use the directory the library left says where it went.
  ASSERT_TRUE(s.launch({"-data", s.dataDir(), "-store", builtIn, "-addr", "127.0.0.1:" + std::to_string(s.port()),
                        "-no-discovery"}));
  EXPECT_EQ(s.waitExit(), std::optional<int>(1)) << s.log();
  EXPECT_NE(s.log().find("was moved to " + moved), std::string::npos) << s.log();
}

}  // namespace
}  // namespace tarrow::testing
