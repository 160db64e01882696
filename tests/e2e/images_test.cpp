// The image library end to end: upload, list and filter, categories, download with
// byte ranges, deletion, the guards, a client that goes away mid-upload, and the
// choice of the image store at start-up.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "support/client.h"
#include "support/server_process.h"
#include "support/session.h"

namespace tarrow::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;


std::string pattern(size_t n, unsigned seed) { return pseudoRandomBytes(n, seed * 2654435761u + 1); }

class ImagesE2E : public ::testing::TestWithParam<Proto> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    creds_ = signIn(server_.baseURL());
  }

  Reply call(const std::string& method, const std::string& path, const std::string& body,
             const std::string& who, std::vector<std::string> extra = {}) {
    return callAs(server_.baseURL(), GetParam(), method, path, body, who, std::move(extra));
  }

  json upload(const std::string& query, const std::string& body, const std::string& who) {
    Reply r = call("POST", "/api/v1/images?" + query, body, who);
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  std::vector<std::string> names(const std::string& query) {
    Reply r = call("GET", "/api/v1/images" + query, "", creds_.tech);
    EXPECT_EQ(r.status, 200);
    std::vector<std::string> out;
    for (auto& im : json::parse(r.body)) out.push_back(im["name"]);
    return out;
  }

  std::string storeDir() const { return server_.dataDir() + "/store"; }

  ServerProcess server_;
  Credentials creds_;
};

TEST_P(ImagesE2E, UploadListDownloadDelete) {
  EXPECT_EQ(call("GET", "/api/v1/images", "", creds_.tech).body, "[]\n");
  EXPECT_EQ(call("GET", "/api/v1/categories", "", creds_.tech).body, "[]\n");

  std::string content = pattern(3 << 20, 1);
  json tech = upload("name=%20Win%2011%20Pro%20&category=%20Desktops%20&os_name=Windows%2011&created_by=Someone",
                     content, creds_.tech);
  EXPECT_EQ(tech["name"], "Win 11 Pro");
  EXPECT_EQ(tech["category"], "Desktops");
  EXPECT_EQ(tech["created_by"], creds_.techName) << "a technician's upload records the technician";
  EXPECT_EQ(tech["size_bytes"], content.size());
  EXPECT_EQ(tech["sha256"], sha256Hex(content));
  EXPECT_TRUE(fs::exists(storeDir() + "/images/" + tech["id"].get<std::string>() + ".wim"));
  EXPECT_NE(server_.log().find("image \"Win 11 Pro\" stored as " + tech["id"].get<std::string>() + " (" +
                               std::to_string(content.size()) + " bytes)"),
            std::string::npos);

  json admin = upload("name=Empty&description=Lab%20build", "", creds_.admin);
  EXPECT_EQ(admin["size_bytes"], 0);
  EXPECT_FALSE(admin.contains("created_by")) << "the administrator's upload keeps an empty created_by";

  // Newest first; filters.
  EXPECT_EQ(names(""), (std::vector<std::string>{"Empty", "Win 11 Pro"}));
  EXPECT_EQ(names("?q=%20%20"), (std::vector<std::string>{"Empty", "Win 11 Pro"}));
  EXPECT_EQ(names("?q=LAB"), (std::vector<std::string>{"Empty"}));
  EXPECT_EQ(names("?q=ana%20lima"), (std::vector<std::string>{"Win 11 Pro"}));
  EXPECT_EQ(names("?category=DESKTOPS"), (std::vector<std::string>{"Win 11 Pro"}));
  EXPECT_EQ(names("?category=Desk"), std::vector<std::string>{});
  EXPECT_EQ(names("?category=desktops&q=lab"), std::vector<std::string>{});
  EXPECT_EQ(names("?q=" + tech["id"].get<std::string>()), std::vector<std::string>{}) << "never the id";
  EXPECT_EQ(call("GET", "/api/v1/categories", "", creds_.tech).body, "[\"Desktops\"]\n");

  // Download whole and by ranges.
  std::string id = tech["id"];
  Reply whole = call("GET", "/api/v1/images/" + id + "/file", "", creds_.tech);
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == content) << "downloaded bytes differ";
  EXPECT_EQ(whole.header("Content-Disposition"), "attachment; filename=\"" + id + ".wim\"");
  EXPECT_EQ(whole.header("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(whole.header("Last-Modified").empty());
  Reply part = call("GET", "/api/v1/images/" + id + "/file", "", creds_.tech, {"Range: bytes=1000000-"});
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == content.substr(1000000));
  EXPECT_EQ(part.header("Content-Range"), "bytes 1000000-" + std::to_string(content.size() - 1) + "/" +
                                              std::to_string(content.size()));
  Reply resume = call("GET", "/api/v1/images/" + id + "/file", "", creds_.tech,
                      {"Range: bytes=10-19", "If-Range: " + whole.header("Last-Modified")});
  EXPECT_EQ(resume.status, 206);
  EXPECT_EQ(resume.body, content.substr(10, 10));
  EXPECT_EQ(call("GET", "/api/v1/images/" + id + "/file", "", creds_.tech, {"Range: bytes=99999999-"}).status, 416);

  // Unknown ids and deletion.
  EXPECT_EQ(call("GET", "/api/v1/images/000000000000/file", "", creds_.tech).body, "{\"error\":\"no such image\"}\n");
  EXPECT_EQ(call("DELETE", "/api/v1/images/" + id, "", creds_.tech).status, 401) << "technicians cannot delete";
  EXPECT_EQ(call("DELETE", "/api/v1/images/" + id, "", creds_.admin).status, 204);
  Reply again = call("DELETE", "/api/v1/images/" + id, "", creds_.admin);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "{\"error\":\"no such image\"}\n");
  EXPECT_FALSE(fs::exists(storeDir() + "/images/" + id + ".wim"));
  EXPECT_EQ(names(""), (std::vector<std::string>{"Empty"}));
}

TEST_P(ImagesE2E, UploadNeedsANameAndCredentials) {
  // Sent over HTTP/1.1 whatever the parameter: a refusal before the body is read ends
  // the HTTP/2 stream with a reset that this platform's libcurl mishandles.
  Call c;
  c.method = "POST";
  c.url = server_.baseURL() + "/api/v1/images?name=%20%20";
  c.body = "data";
  c.headers = {creds_.tech};
  Reply r = perform(c);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"query parameter 'name' is required\"}\n");
  c.url = server_.baseURL() + "/api/v1/images?name=x";
  c.headers = {};
  EXPECT_EQ(perform(c).status, 401);
  EXPECT_EQ(call("GET", "/api/v1/images", "", "").status, 401);
  EXPECT_EQ(call("GET", "/api/v1/images", "", creds_.tech).body, "[]\n");
}

TEST_P(ImagesE2E, ClientGoingAwayMidUploadLeavesNothing) {
  Call c = abortingUpload(server_.baseURL() + "/api/v1/images?name=broken", GetParam(), {creds_.tech}, 200 << 20,
                          8u << 20);
  EXPECT_NE(perform(c).error, "");
  // The server notices the broken stream and cleans up; give it a moment.
  EXPECT_TRUE(eventually([&] { return fs::is_empty(storeDir() + "/images"); }))
      << "a partial file was left in the images folder";
  EXPECT_EQ(call("GET", "/api/v1/images", "", creds_.tech).body, "[]\n");
}

// An upload that announces more bytes than the store volume has free is refused at
// once, before its body is read, and leaves nothing behind.
TEST_P(ImagesE2E, UploadLargerThanTheFreeSpaceIsRefusedBeforeItsBody) {
  constexpr int64_t kAnnounced = int64_t{1} << 50;  // 1 PiB: more than any test volume
  size_t sent = 0;
  // "Expect:" sends the body at once, unasked; a server that streamed it all would
  // read up to the point where this client gives up.
  Call c = abortingUpload(server_.baseURL() + "/api/v1/images?name=huge", GetParam(), {creds_.tech, "Expect:"},
                          kAnnounced, 256u << 20, &sent);
  Reply r = perform(c);
  EXPECT_LT(sent, 32u << 20) << "the server read the body of an upload it had to refuse";
  EXPECT_TRUE(fs::is_empty(storeDir() + "/images"));
  EXPECT_EQ(call("GET", "/api/v1/images", "", creds_.tech).body, "[]\n");
  // On HTTP/2 the reply is followed by a reset of the stream (NO_ERROR) so that the
  // client stops sending, which this platform's libcurl reports as a framing error
  // instead of handing over the reply; the reply itself is checked over HTTP/1.1.
  if (GetParam() == Proto::http2 && r.status == 0) return;
  EXPECT_EQ(r.status, 507) << r.error;
  const std::string want = "{\"error\":\"upload failed: the upload of " + std::to_string(kAnnounced) +
                           " bytes does not fit: only ";
  EXPECT_EQ(r.body.substr(0, want.size()), want) << r.body;
  EXPECT_NE(r.body.find(" bytes are free on the volume of the image store\"}"), std::string::npos) << r.body;
  EXPECT_NE(server_.log().find(" bytes are free on the volume of " + storeDir() + "\n"), std::string::npos)
      << "the administrator's log keeps the path";
}

// A store file that is not a regular file of its own is never served: a link put in
// its place (to the credential store, say) is refused, not followed, and so are a
// FIFO and a missing file; the replies name no server path.
TEST_P(ImagesE2E, DownloadsRefuseLinksAndSpecialFiles) {
  const std::string secret = server_.dataDir() + "/auth.json";
  const std::string image = upload("name=x", "image bytes", creds_.admin)["id"];
  Reply made = call("POST", "/api/v1/drivers?name=pack", "pack bytes", creds_.admin);
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string pack = json::parse(made.body)["id"];
  const struct {
    std::string url, file;
  } targets[] = {
      {"/api/v1/images/" + image + "/file", "images/" + image + ".wim"},
      {"/api/v1/drivers/" + pack + "/file", "drivers/" + pack + ".zip"},
  };
  const struct {
    const char* what;
    std::function<void(const std::string& path)> make;
    std::string error;
  } cases[] = {
      {"link", [&](const std::string& p) { fs::create_symlink(secret, p); }, "a symbolic link, not a regular file"},
      {"fifo", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, "not a regular file"},
      {"missing", [](const std::string&) {}, "No such file or directory"},
  };
  for (const auto& t : targets) {
    const std::string path = storeDir() + "/" + t.file;
    fs::rename(path, path + ".kept");
    for (const auto& c : cases) {
      c.make(path);
      for (const char* method : {"GET", "HEAD"}) {
        Reply r = call(method, t.url, "", creds_.tech, {"Range: bytes=0-"});
        EXPECT_EQ(r.status, 500) << t.file << " " << c.what << " " << method;
        if (std::string(method) == "GET") {
          EXPECT_EQ(r.body, json({{"error", "open " + t.file + " in the image store: " + c.error}}).dump() + "\n")
              << t.file << " " << c.what;
        }
      }
      fs::remove(path);
    }
    fs::rename(path + ".kept", path);
    EXPECT_EQ(call("GET", t.url, "", creds_.tech).status, 200) << t.file;
  }
  EXPECT_NE(server_.log().find("download failed: open " + storeDir() + "/images/" + image + ".wim: "),
            std::string::npos)
      << "the administrator's log keeps the path";
}

INSTANTIATE_TEST_SUITE_P(Protocols, ImagesE2E, ::testing::Values(Proto::http1, Proto::http2),
                         [](const auto& info) { return std::string(protoName(info.param)); });

// --- a full store volume ---

// On a store volume filled to the last byte, a profile change that cannot be saved is
// answered 500 and not applied, not even later or after a restart; deleting an image
// works and gives its space back.
TEST(FullStoreVolume, FailedChangesAreNotAppliedAndDeletingFreesSpace) {
  SmallTmpfs vol(2 << 20);
  if (!vol.mounted()) GTEST_SKIP() << "needs a small tmpfs, and " << vol.why();
  ServerProcess s;
  ASSERT_TRUE(s.start({"-store", vol.path() + "/store"}));
  Credentials creds = signIn(s.baseURL());
  auto call = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    return callAs(s.baseURL(), Proto::http1, method, path, body, creds.admin);
  };
  auto asTech = [&](const std::string& method, const std::string& path) {  // sessions end with a restart
    return callAs(s.baseURL(), Proto::http1, method, path, "", creds.tech);
  };
  Reply up = call("POST", "/api/v1/images?name=big", std::string(900 << 10, 'i'));
  ASSERT_EQ(up.status, 201) << up.body;
  const std::string imageID = json::parse(up.body)["id"];
  Reply kept = call("POST", "/api/v1/profiles", R"({"name": "kept", "locale": "de-DE"})");
  ASSERT_EQ(kept.status, 200) << kept.body;
  const std::string keptID = json::parse(kept.body)["id"];
  const std::string profilesBefore = call("GET", "/api/v1/profiles").body;
  vol.fill();

  // An upload with no announced length that meets the full volume: 507, nothing kept.
  Call more;
  more.method = "POST";
  more.url = s.baseURL() + "/api/v1/images?name=more";
  more.headers = {creds.admin, "Content-Type: application/octet-stream"};
  size_t left = 1 << 20;
  more.bodySource = [&](char* buf, size_t n) {
    size_t k = std::min(n, left);
    std::memset(buf, 'm', k);
    left -= k;
    return static_cast<long>(k);
  };
  Reply full = perform(more);
  EXPECT_EQ(full.status, 507) << full.body;
  EXPECT_EQ(call("GET", "/api/v1/images").body.find("\"more\""), std::string::npos);

  EXPECT_EQ(call("POST", "/api/v1/profiles", R"({"name": "lost"})").status, 500);
  EXPECT_EQ(call("POST", "/api/v1/profiles", R"({"id": ")" + keptID + R"(", "name": "renamed"})").status, 500);
  EXPECT_EQ(call("DELETE", "/api/v1/profiles/" + keptID).status, 500);
  EXPECT_EQ(call("POST", "/api/v1/profiles/" + keptID + "/nextseq").status, 500);
  Reply seq = asTech("POST", "/api/v1/profiles/" + keptID + "/nextseq");
  EXPECT_EQ(seq.status, 500);
  EXPECT_NE(seq.body.find(" in the image store: No space left on device"), std::string::npos) << seq.body;
  EXPECT_EQ(seq.body.find(vol.path()), std::string::npos) << seq.body;
  EXPECT_EQ(call("GET", "/api/v1/profiles").body, profilesBefore);
  EXPECT_EQ(call("GET", "/api/v1/profiles/" + keptID).status, 200);

  const uint64_t freeBefore = vol.freeBytes();
  Reply del = call("DELETE", "/api/v1/images/" + imageID);
  EXPECT_EQ(del.status, 204) << del.body;
  EXPECT_GE(vol.freeBytes(), freeBefore + (800 << 10));
  EXPECT_EQ(call("GET", "/api/v1/images").body, "[]\n");

  // The next successful write carries none of the failed changes, nor does a restart.
  EXPECT_EQ(call("POST", "/api/v1/profiles", R"({"name": "after"})").status, 200);
  s.stop();
  ASSERT_TRUE(s.start({"-store", vol.path() + "/store"}));
  std::vector<std::string> names;
  for (const auto& p : json::parse(asTech("GET", "/api/v1/profiles").body)) names.push_back(p["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"after", "kept"}));
  EXPECT_EQ(asTech("POST", "/api/v1/profiles/" + keptID + "/nextseq").body, "{\"seq\":1}\n");
  EXPECT_EQ(asTech("GET", "/api/v1/images").body, "[]\n");
  EXPECT_TRUE(fs::is_empty(vol.path() + "/store/images"));
}

// --- choosing the store at start-up ---

std::string bannerStore(const ServerProcess& s) {
  for (const auto& line : s.logLines()) {
    auto at = line.find("image store: ");
    if (at != std::string::npos) return line.substr(at + 13);
  }
  return "";
}

void writeConfig(const ServerProcess& s, const std::string& text) {
  fs::create_directories(s.dataDir());
  std::ofstream(s.dataDir() + "/config.json") << text;
}

TEST(StoreSelection, DefaultFlagConfigAndFallback) {
  {
    ServerProcess s;
    ASSERT_TRUE(s.start());
    EXPECT_EQ(bannerStore(s), s.dataDir() + "/store");
    EXPECT_TRUE(fs::is_directory(s.dataDir() + "/store/images"));
    EXPECT_TRUE(fs::is_directory(s.dataDir() + "/store/drivers"));
  }
  {
    // A saved location is used; the -store flag beats it.
    ServerProcess s;
    std::string saved = s.dir() + "/saved-store", flag = s.dir() + "/flag-store";
    writeConfig(s, "{\"image_store\": \"" + saved + "\"}");
    ASSERT_TRUE(s.start());
    EXPECT_EQ(bannerStore(s), saved);
    s.stop();
    ASSERT_TRUE(s.start({"-store", flag}));
    EXPECT_EQ(bannerStore(s), flag);
    EXPECT_TRUE(fs::is_directory(flag + "/images"));
  }
  {
    // An unusable saved location falls back to the built-in store with one warning,
    // and config.json is left as it was.
    ServerProcess s;
    fs::create_directories(s.dir());
    std::ofstream(s.dir() + "/not-a-dir") << "x";
    std::string saved = s.dir() + "/not-a-dir/store";
    std::string config = "{\"image_store\": \"" + saved + "\"}";
    writeConfig(s, config);
    ASSERT_TRUE(s.start());
    EXPECT_EQ(bannerStore(s), s.dataDir() + "/store");
    int warnings = 0;
    for (const auto& line : s.logLines()) {
      if (line.find("WARNING: configured image store \"" + saved + "\" is unavailable (") != std::string::npos &&
          line.find("); falling back to the built-in store at " + s.dataDir() + "/store. Reconnect the drive") !=
              std::string::npos)
        ++warnings;
    }
    EXPECT_EQ(warnings, 1) << s.log();
    EXPECT_EQ(readWholeFile(s.dataDir() + "/config.json"), config);
  }
  {
    // A -store location that fails ends start-up: no fallback.
    ServerProcess s;
    fs::create_directories(s.dir());
    std::ofstream(s.dir() + "/file") << "x";
    ASSERT_TRUE(s.launch({"-data", s.dataDir(), "-addr", "127.0.0.1:" + std::to_string(freePort()), "-no-discovery",
                          "-store", s.dir() + "/file/store"}));
    EXPECT_EQ(s.waitExit(), 1);
    EXPECT_NE(s.log().find("ostrevaine-server: "), std::string::npos);
    EXPECT_EQ(s.log().find("WARNING"), std::string::npos);
  }
}

TEST(StoreSelection, MalformedConfigMeansDefault) {
  for (const char* text : {"{}", "not json", "{\"image_store\": \"\"}", "{\"image_store\": 7}"}) {
    ServerProcess s;
    writeConfig(s, text);
    ASSERT_TRUE(s.start()) << text;
    EXPECT_EQ(bannerStore(s), s.dataDir() + "/store") << text;
  }
}

TEST(StoreSelection, CorruptCatalogStopsStartUp) {
  ServerProcess s;
  fs::create_directories(s.dataDir() + "/store");
  std::ofstream(s.dataDir() + "/store/catalog.json") << "{\"not\": \"a list\"}";
  ASSERT_TRUE(s.launch({"-data", s.dataDir(), "-addr", "127.0.0.1:" + std::to_string(freePort()), "-no-discovery"}));
  EXPECT_EQ(s.waitExit(), 1);
  EXPECT_NE(s.log().find("ostrevaine-server: store: corrupt"), std::string::npos) << s.log();
}

}  // namespace
}  // namespace tarrow::testing
