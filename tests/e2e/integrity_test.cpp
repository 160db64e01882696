// Integrity end to end: Repr-Digest on image and pack downloads, uploads checked
// against the digest their sender names, verification on demand and the technician
// refused a corrupt file, the scrub finding a corrupt file and resuming after a
// restart, and the WIM metadata in the image record.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "support/client.h"
#include "support/server_process.h"
#include "support/session.h"
#include "support/wim_fixtures.h"

namespace tarrow::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The Repr-Digest value of some bytes: sha-256 as a structured byte sequence.
std::string reprDigestOf(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  unsigned char b64[64];
  EVP_EncodeBlock(b64, md, SHA256_DIGEST_LENGTH);
  return "sha-256=:" + std::string(reinterpret_cast<char*>(b64)) + ":";
}

void flipByte(const std::string& file, std::streamoff at) {
  std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
  f.seekg(at);
  char c = static_cast<char>(f.get() ^ 0x20);
  f.seekp(at);
  f.put(c);
}

// A session cookie for the administrator after a restart.
std::string logIn(const std::string& baseURL) {
  Reply r = request("POST", baseURL + "/api/v1/auth/login", R"({"password":"e2e password 1"})");
  EXPECT_EQ(r.status, 200) << r.body;
  std::string set = r.header("Set-Cookie");
  return "Cookie: " + set.substr(0, set.find(';'));
}

class IntegrityE2E : public ::testing::TestWithParam<Proto> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    creds_ = signIn(server_.baseURL());
  }
  Reply call(const std::string& method, const std::string& path, const std::string& body, const std::string& who,
             std::vector<std::string> extra = {}) {
    return callAs(server_.baseURL(), GetParam(), method, path, body, who, std::move(extra));
  }
  json created(const Reply& r) {
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  std::string storeDir() const { return server_.dataDir() + "/store"; }

  ServerProcess server_;
  Credentials creds_;
};

TEST_P(IntegrityE2E, DownloadsCarryTheDigestOfTheWholeFile) {
  const std::string content = pseudoRandomBytes(2 << 20, 11);
  const std::string want = reprDigestOf(content);
  json img = created(call("POST", "/api/v1/images?name=img", content, creds_.tech));
  json drv = created(call("POST", "/api/v1/drivers?name=pack", content, creds_.admin));
  for (const std::string& url : {"/api/v1/images/" + img["id"].get<std::string>() + "/file",
                                 "/api/v1/drivers/" + drv["id"].get<std::string>() + "/file"}) {
    SCOPED_TRACE(url);
    Reply whole = call("GET", url, "", creds_.tech);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("Repr-Digest"), want);
    Reply range = call("GET", url, "", creds_.tech, {"Range: bytes=10-19"});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body, content.substr(10, 10));
    EXPECT_EQ(range.header("Repr-Digest"), want) << "the digest of the whole file, also on a range";
    Reply head = call("HEAD", url, "", creds_.tech);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Repr-Digest"), want);
  }
}

TEST_P(IntegrityE2E, UploadsAreCheckedAgainstTheNamedDigest) {
  const std::string content = pseudoRandomBytes(1 << 20, 5);
  const std::string wrong = reprDigestOf("other bytes");
  struct Case {
    std::string header;
    int status;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"Repr-Digest: " + wrong, 400, "digest mismatch: "},
      {"Content-Digest: sha-512=:AAAA:, " + wrong, 400, "digest mismatch: "},
      {"Repr-Digest: sha-256=abc", 400, "malformed Repr-Digest header"},
      {"Content-Digest: sha-256=:AAAA:", 400, "malformed Content-Digest header"},
      {"Repr-Digest: sha-256=:" + std::string(10, '!') + ":", 400, "malformed Repr-Digest header"},
      {"Repr-Digest: sha-512=:AAAA:", 201, ""},  // other algorithms are ignored
      {"Repr-Digest: " + reprDigestOf(content), 201, ""},
      {"Content-Digest: " + reprDigestOf(content) + ";x=1", 201, ""},
  };
  for (const char* route : {"/api/v1/images?name=img", "/api/v1/drivers?name=pack"}) {
    int stored = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(route) + " " + c.header);
      Reply r = call("POST", route, content, creds_.admin, {c.header});
      EXPECT_EQ(r.status, c.status) << r.body;
      if (c.status == 201) ++stored;
      else EXPECT_EQ(json::parse(r.body)["error"].get<std::string>().rfind(c.says, 0), 0u) << r.body;
    }
    const bool images = std::string(route).find("images") != std::string::npos;
    EXPECT_EQ(json::parse(call("GET", images ? "/api/v1/images" : "/api/v1/drivers", "", creds_.admin).body).size(),
              static_cast<size_t>(stored));
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(storeDir() + (images ? "/images" : "/drivers"))) {
      ++files;
      EXPECT_EQ(e.path().extension(), images ? ".wim" : ".zip") << "no .part left: " << e.path();
    }
    EXPECT_EQ(files, static_cast<size_t>(stored)) << "a refused upload leaves no file";
  }
}

TEST_P(IntegrityE2E, VerifyFindsAFlippedByteAndTechniciansAreRefused) {
  const std::string content = pseudoRandomBytes(3 << 20, 9);
  json img = created(call("POST", "/api/v1/images?name=golden", content, creds_.tech));
  json drv = created(call("POST", "/api/v1/drivers?name=pack", content, creds_.admin));
  EXPECT_FALSE(img.contains("integrity")) << "left out until the first verification";
  struct Kind {
    std::string id, file, route;
  };
  const std::vector<Kind> kinds = {
      {img["id"], storeDir() + "/images/" + img["id"].get<std::string>() + ".wim", "/api/v1/images/"},
      {drv["id"], storeDir() + "/drivers/" + drv["id"].get<std::string>() + ".zip", "/api/v1/drivers/"},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.route);
    EXPECT_EQ(call("POST", k.route + k.id + "/verify", "", creds_.tech).status, 401) << "administrator only";
    Reply ok = call("POST", k.route + k.id + "/verify", "", creds_.admin);
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(json::parse(ok.body)["integrity"], "ok");
    EXPECT_TRUE(json::parse(ok.body).contains("verified_at"));

    flipByte(k.file, 1 << 20);
    Reply bad = call("POST", k.route + k.id + "/verify", "", creds_.admin);
    ASSERT_EQ(bad.status, 200);
    EXPECT_EQ(json::parse(bad.body)["integrity"], "corrupt");

    Reply refused = call("GET", k.route + k.id + "/file", "", creds_.tech);
    EXPECT_EQ(refused.status, 409);
    EXPECT_NE(refused.body.find("restore it from a backup or upload it again"), std::string::npos) << refused.body;
    EXPECT_EQ(call("HEAD", k.route + k.id + "/file", "", creds_.tech).status, 409);
    Reply admin = call("GET", k.route + k.id + "/file", "", creds_.admin);
    EXPECT_EQ(admin.status, 200) << "the administrator can still download it";
    EXPECT_EQ(admin.header("Repr-Digest"), reprDigestOf(content)) << "the digest it should have";
    EXPECT_EQ(call("POST", k.route + "000000000000/verify", "", creds_.admin).status, 404);
  }
  EXPECT_NE(server_.log().find("WARNING: store: image " + kinds[0].id + " (\"golden\") is corrupt"), std::string::npos);
  Reply listed = call("GET", "/api/v1/images", "", creds_.tech);
  EXPECT_EQ(json::parse(listed.body)[0]["integrity"], "corrupt") << "technicians see why";
  // The health check counts both corrupt files (its answer is reused for a moment).
  EXPECT_TRUE(eventually(
      [&] {
        Reply h = call("GET", "/api/v1/health", "", creds_.admin);
        if (h.status != 503) return false;
        const json health = json::parse(h.body);
        for (const auto& c : health["checks"])
          if (c["name"] == "corrupt_files") return c["status"] == "degraded" && c["value"] == 2;
        return false;
      },
      std::chrono::seconds(10)));
}

TEST_P(IntegrityE2E, ImageRecordCarriesTheWimMetadata) {
  const std::string wim = server_.dir() + "/pro.wim";
  makeWim(wim, {{"Windows 11 Pro", "", win11ProProperties()}, {"Windows 11 Enterprise", ""}}, "LZX", 1);
  json img = created(call("POST", "/api/v1/images?name=w11", readWholeFile(wim), creds_.tech));
  ASSERT_TRUE(img.contains("wim")) << img.dump();
  EXPECT_EQ(img["wim"]["compression"], "LZX");
  EXPECT_EQ(img["wim"]["boot_index"], 1);
  ASSERT_EQ(img["wim"]["images"].size(), 2u);
  EXPECT_EQ(img["wim"]["images"][0],
            json::parse(R"({"index":1,"name":"Windows 11 Pro","edition":"Professional",
              "product":"Microsoft Windows Operating System","arch":"x64","version":"10.0.22631.2861",
              "languages":["en-US"],"default_language":"en-US","total_bytes":)" +
                        std::to_string(img["wim"]["images"][0]["total_bytes"].get<int64_t>()) + R"(,"file_count":2})"));
  EXPECT_FALSE(created(call("POST", "/api/v1/images?name=raw", "not a wim", creds_.tech)).contains("wim"));
}

INSTANTIATE_TEST_SUITE_P(Protocols, IntegrityE2E, ::testing::Values(Proto::http1, Proto::http2),
                         [](const auto& info) { return protoName(info.param); });

// ---- Across restarts -----------------------------------------------------------------------

class RestartE2E : public ::testing::Test {
 protected:
  void startWith(const std::string& config) {
    fs::create_directories(server_.dataDir());
    std::ofstream(server_.dataDir() + "/config.json") << config;
    ASSERT_TRUE(server_.start());
  }
  json images() {
    return json::parse(callAs(server_.baseURL(), Proto::http2, "GET", "/api/v1/images", "", admin_).body);
  }
  json storage() {
    return json::parse(callAs(server_.baseURL(), Proto::http1, "GET", "/api/v1/storage", "", admin_).body);
  }
  void restart(const std::string& config) {
    server_.stop();
    startWith(config);
    admin_ = logIn(server_.baseURL());
  }

  ServerProcess server_;
  std::string admin_;
};

TEST_F(RestartE2E, ScrubFindsACorruptFileAndResumesAfterARestart) {
  // Slow enough that a restart comes in the middle of the round: 2 MiB/s, 2 MiB files.
  const std::string slow = R"({"scrub_interval_days": 1, "scrub_rate_mib_s": 2})";
  startWith(R"({"scrub_interval_days": 0})");  // off while the library is made
  Credentials c = signIn(server_.baseURL());
  admin_ = c.admin;
  EXPECT_FALSE(storage().contains("scrub")) << "left out when off";
  std::vector<std::string> ids;
  for (unsigned i = 0; i < 6; ++i) {
    Reply r = callAs(server_.baseURL(), Proto::http1, "POST", "/api/v1/images?name=img" + std::to_string(i),
                     pseudoRandomBytes(2 << 20, i + 1), admin_);
    ASSERT_EQ(r.status, 201);
    ids.push_back(json::parse(r.body)["id"]);
  }
  server_.stop();
  // A library stored a month ago, and one of its files rotted since.
  const std::string catalog = server_.dataDir() + "/store/catalog.json";
  json cat = json::parse(readWholeFile(catalog));
  for (json& e : cat) e["created_at"] = "2026-01-01T00:00:00Z";
  std::ofstream(catalog, std::ios::trunc) << cat.dump(2);
  flipByte(server_.dataDir() + "/store/images/" + ids[0] + ".wim", 12345);

  restart(slow);
  auto verified = [&] {
    std::map<std::string, std::string> out;  // id -> verified_at
    for (const json& im : images())
      if (im.contains("verified_at")) out[im["id"]] = im["verified_at"];
    return out;
  };
  ASSERT_TRUE(eventually([&] { return verified().size() >= 2; }, std::chrono::seconds(20)));
  restart(slow);
  const std::map<std::string, std::string> before = verified();
  ASSERT_GE(before.size(), 2u);
  ASSERT_LT(before.size(), 6u) << "the restart came before the round was done";

  ASSERT_TRUE(eventually([&] { return verified().size() == 6; }, std::chrono::seconds(30)));
  for (const auto& [id, at] : before) EXPECT_EQ(verified()[id], at) << "not read again after the restart: " << id;
  for (const json& im : images())
    EXPECT_EQ(im["integrity"], im["id"] == ids[0] ? "corrupt" : "ok") << im["id"];

  json scrub = storage()["scrub"];
  EXPECT_EQ(scrub["checked"], 6);
  EXPECT_EQ(scrub["corrupt"], 1);
  EXPECT_TRUE(scrub.contains("last_run"));
  EXPECT_TRUE(scrub.contains("next_due"));
  if (!before.count(ids[0])) {  // found by the latest start, whose log is at hand
    EXPECT_NE(server_.log().find("WARNING: store: image " + ids[0] + " (\"img0\") is corrupt"), std::string::npos);
  }
}

TEST_F(RestartE2E, ExistingImagesGetTheirWimMetadataOnceAfterStart) {
  startWith("{}");
  admin_ = signIn(server_.baseURL()).admin;
  const std::string wim = server_.dir() + "/old.wim";
  makeWim(wim, {{"Old", "", {{"WINDOWS/ARCH", "0"}}}}, "none");
  Reply r = callAs(server_.baseURL(), Proto::http1, "POST", "/api/v1/images?name=old", readWholeFile(wim), admin_);
  ASSERT_EQ(r.status, 201);
  server_.stop();
  // As a catalog written before the metadata was kept.
  const std::string catalog = server_.dataDir() + "/store/catalog.json";
  json cat = json::parse(readWholeFile(catalog));
  cat[0].erase("wim");
  std::ofstream(catalog, std::ios::trunc) << cat.dump(2);

  startWith("{}");
  admin_ = logIn(server_.baseURL());
  ASSERT_TRUE(eventually([&] { return images()[0].contains("wim"); }));
  EXPECT_EQ(images()[0]["wim"]["images"][0]["arch"], "x86");
  EXPECT_EQ(images()[0]["wim"]["compression"], "none");
}

}  // namespace
}  // namespace tarrow::testing
