// Offline servicing end to end: the real binary with a fake dism.exe first on its
// search path that records each run and, on a commit, changes the mounted WIM as DISM
// would. Packages from the zip in zip order for the history and file-name order for
// DISM; mount, package and commit failures recorded with the image unchanged; bad
// uploads refused; the temporary directory always removed; and a download resumed
// across a servicing run never splices the two versions.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <filesystem>
#include <thread>

#include "support/client.h"
#include "support/fake_tools.h"
#include "support/server_process.h"
#include "support/session.h"
#include "support/zip_builder.h"

namespace tarrow::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Calls = std::vector<std::vector<std::string>>;

// DISM as far as servicing relies on it: the mount remembers the WIM, a commit appends
// to it. `failWhen` runs first: a shell snippet that may print and exit.
std::string fakeDism(const std::string& failWhen = "") {
  return failWhen + "\n"
         "case \"$1\" in\n"
         "  /Mount-Image) printf '%s' \"${2#/ImageFile:}\" > \"$TOOLS/mounted\" ;;\n"
         "  /Unmount-Image) [ \"$3\" = /Commit ] && printf ' serviced' >> \"$(cat \"$TOOLS/mounted\")\" ;;\n"
         "esac\n"
         "echo 'The operation completed successfully.'\n"
         "exit 0";
}

// A zip of `n` small packages.
std::string manyPackages(int n) {
  std::vector<ZipEntry> entries;
  for (int i = 0; i < n; ++i) entries.push_back({"KB" + std::to_string(i) + ".msu", "x"});
  return makeZip(entries);
}

class ServicingE2E : public ::testing::TestWithParam<Proto> {
 protected:
  void SetUp() override {
    tools_.behave("dism.exe", fakeDism());
    server_.addEnv(tools_.pathEnv());
    server_.addEnv("TMPDIR=" + tmp_.path());
    ASSERT_TRUE(server_.start());
    creds_ = signIn(server_.baseURL());
    Reply up = call("POST", "/api/v1/images?name=Win11", original_, creds_.admin);
    ASSERT_EQ(up.status, 201) << up.body;
    image_ = json::parse(up.body);
    id_ = image_["id"];
  }

  Reply call(const std::string& method, const std::string& path, const std::string& body, const std::string& who,
             std::vector<std::string> extra = {}) {
    return callAs(server_.baseURL(), GetParam(), method, path, body, who, std::move(extra));
  }
  Reply service(const std::string& body, const std::string& query = "") {
    return call("POST", "/api/v1/images/" + id_ + "/service" + query, body, creds_.admin);
  }
  json current() {
    for (auto& im : json::parse(call("GET", "/api/v1/images", "", creds_.admin).body))
      if (im["id"] == id_) return im;
    return {};
  }
  std::string wimPath() const { return server_.dataDir() + "/store/images/" + id_ + ".wim"; }
  std::string mountDir() const {
    for (const auto& c : tools_.calls())
      if (c.size() == 5 && c[1] == "/Mount-Image") return c[4].substr(std::string("/MountDir:").size());
    return "";
  }
  std::string examples() const {
    return makeZip({{"KB2.MSU", "msu bytes"}, {"updates/KB1.cab", "cab bytes"}, {"readme.txt", "read me"}});
  }

  FakeTools tools_;
  ScratchDir tmp_;
  ServerProcess server_;
  Credentials creds_;
  std::string original_ = pseudoRandomBytes(200000, 3);
  json image_;
  std::string id_;
};

TEST_P(ServicingE2E, PackagesApplyInNameOrderAndTheHistoryKeepsZipOrder) {
  Reply r = service(examples(), "?description=%20%20January%20rollup%20");
  ASSERT_EQ(r.status, 200) << r.body;
  json im = json::parse(r.body);

  std::string mount = mountDir();
  ASSERT_FALSE(mount.empty());
  std::string run = fs::path(mount).parent_path().string();
  EXPECT_EQ(fs::path(run).parent_path().string(), tmp_.path());
  EXPECT_EQ(fs::path(run).filename().string().rfind("ostrevaine-svc-", 0), 0u) << run;
  EXPECT_EQ(tools_.calls(), (Calls{
                                {"dism.exe", "/Mount-Image", "/ImageFile:" + wimPath(), "/Index:1", "/MountDir:" + mount},
                                {"dism.exe", "/Image:" + mount, "/Add-Package", "/PackagePath:" + run + "/packages/KB1.cab"},
                                {"dism.exe", "/Image:" + mount, "/Add-Package", "/PackagePath:" + run + "/packages/KB2.MSU"},
                                {"dism.exe", "/Unmount-Image", "/MountDir:" + mount, "/Commit"},
                            }));

  std::string serviced = original_ + " serviced";
  EXPECT_EQ(im["id"], id_);
  EXPECT_EQ(im["size_bytes"], serviced.size());
  EXPECT_EQ(im["sha256"], sha256Hex(serviced));
  EXPECT_EQ(im["version"], 2);
  EXPECT_EQ(im["created_at"], image_["created_at"]);
  ASSERT_EQ(im["service_history"].size(), 1u);
  json rec = im["service_history"][0];
  EXPECT_EQ(rec["description"], "January rollup");
  EXPECT_EQ(rec["packages"], json::array({"KB2.MSU", "KB1.cab"}));
  EXPECT_EQ(rec["by"], "web console");
  EXPECT_EQ(rec["result"], "success");
  EXPECT_FALSE(rec.contains("message"));
  EXPECT_EQ(im["serviced_at"], rec["time"]);
  EXPECT_EQ(current(), im);
  EXPECT_TRUE(fs::is_empty(tmp_.path())) << "the run's temporary directory is removed";

  // The next run raises the version by one.
  tools_.clearCalls();
  r = service(makeZip({{"KB3.cab", "3"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  im = json::parse(r.body);
  EXPECT_EQ(im["version"], 3);
  EXPECT_EQ(im["sha256"], sha256Hex(serviced + " serviced"));
  EXPECT_EQ(im["service_history"].size(), 2u);
  EXPECT_FALSE(im["service_history"][1].contains("description"));
}

// A failing DISM step is recorded as a failure, the image keeps its size, digest and
// version, and what was mounted is discarded.
TEST_P(ServicingE2E, DismFailuresAreRecordedAndLeaveTheImageUnchanged) {
  struct Case {
    const char* what;
    std::string failWhen;
    std::string message;
    std::vector<std::string> steps;  // the second argument of each DISM run
  } cases[] = {
      {"mount", "[ \"$1\" = /Mount-Image ] && { echo 'Mounting 10%'; echo '  Error: 0xc1420127  '; exit 3; }",
       "mount: Error: 0xc1420127", {"/Mount-Image"}},
      {"second package", "case \"$3\" in *KB2.MSU) echo 'An error occurred. Error code = 0x800f081e'; exit 5;; esac",
       "add-package KB2.MSU: An error occurred. Error code = 0x800f081e",
       {"/Mount-Image", "/Add-Package", "/Add-Package", "/Discard"}},
      {"commit", "[ \"$3\" = /Commit ] && exit 7", "commit: exit status 7",
       {"/Mount-Image", "/Add-Package", "/Add-Package", "/Commit", "/Discard"}},
  };
  size_t history = 0;
  for (const auto& c : cases) {
    tools_.clearCalls();
    tools_.behave("dism.exe", fakeDism(c.failWhen));
    Reply r = service(examples());
    EXPECT_EQ(r.status, 500) << c.what;
    EXPECT_EQ(r.body, json({{"error", "servicing failed: " + c.message}}).dump() + "\n") << c.what;
    std::vector<std::string> steps;
    for (const auto& call : tools_.calls()) steps.push_back(call[1].starts_with("/Image:") ? call[2] : call.back());
    for (auto& s : steps)
      if (s.starts_with("/MountDir:")) s = "/Mount-Image";
    EXPECT_EQ(steps, c.steps) << c.what;

    json im = current();
    EXPECT_EQ(im["size_bytes"], original_.size()) << c.what;
    EXPECT_EQ(im["sha256"], sha256Hex(original_)) << c.what;
    EXPECT_FALSE(im.contains("version")) << c.what;
    EXPECT_FALSE(im.contains("serviced_at")) << c.what;
    ASSERT_EQ(im["service_history"].size(), ++history) << c.what;
    json rec = im["service_history"].back();
    EXPECT_EQ(rec["result"], "failure");
    EXPECT_EQ(rec["message"], c.message);
    EXPECT_EQ(rec["packages"], json::array({"KB2.MSU", "KB1.cab"}));
    EXPECT_EQ(readWholeFile(wimPath()), original_) << c.what;
    EXPECT_TRUE(fs::is_empty(tmp_.path())) << c.what;
  }

  // Without dism.exe the run fails at the mount.
  tools_.remove("dism.exe");
  Reply r = service(examples());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"servicing failed: mount: dism.exe: program not found on the search path\"}\n");
  EXPECT_EQ(current()["service_history"].size(), history + 1);
  EXPECT_EQ(current()["sha256"], sha256Hex(original_));
}

TEST_P(ServicingE2E, BadUploadsAreRefusedWithoutAHistoryEntry) {
  struct Case {
    const char* what;
    std::string body;
    std::string error;
  } cases[] = {
      {"not a zip", "plain text, not a zip", "reading package zip: Not a zip archive"},
      {"empty body", "", "reading package zip: Not a zip archive"},
      {"no packages", makeZip({{"readme.txt", "x"}, {"KB1.cab/", ""}, {"KB.msu.txt", "x"}}),
       "no .msu/.cab packages found in the upload"},
      {"bomb", makeZip({{"KB1.cab", "tiny", int64_t{1} << 60}}),
       "reading package zip: KB1.cab: " + std::to_string(int64_t{1} << 60) + " bytes do not fit in the "},
      {"duplicate name", makeZip({{"KB1.cab", "one"}, {"updates/kb1.CAB", "another"}}),
       "reading package zip: duplicate package name in zip: KB1.cab and updates/kb1.CAB"},
      {"too many packages", manyPackages(1001), "reading package zip: more than 1000 packages in the zip"},
  };
  for (const auto& c : cases) {
    Reply r = service(c.body);
    EXPECT_EQ(r.status, 400) << c.what;
    std::string msg = json::parse(r.body)["error"];
    EXPECT_EQ(msg.rfind(c.error, 0), 0u) << c.what << ": " << msg;
    EXPECT_TRUE(fs::is_empty(tmp_.path())) << c.what;
  }
  EXPECT_EQ(call("POST", "/api/v1/images/0123456789ab/service", examples(), creds_.admin).body,
            "{\"error\":\"no such image\"}\n");
  EXPECT_EQ(call("POST", "/api/v1/images/" + id_ + "/service", examples(), creds_.tech).status, 401);
  EXPECT_EQ(tools_.calls(), Calls{});
  EXPECT_EQ(current(), image_);
}

// A client resuming a download with the validators of the old version gets the whole
// new file, never new bytes after old ones.
TEST_P(ServicingE2E, ResumedDownloadAcrossServicingGetsTheWholeNewFile) {
  std::string url = "/api/v1/images/" + id_ + "/file";
  Reply first = call("GET", url, "", creds_.tech, {"Range: bytes=0-999"});
  ASSERT_EQ(first.status, 206);
  std::string lastModified = first.header("Last-Modified"), etag = first.header("ETag");
  EXPECT_EQ(etag, "\"" + sha256Hex(original_) + "-0\"");
  Reply same = call("GET", url, "", creds_.tech, {"Range: bytes=1000-", "If-Range: " + etag});
  EXPECT_EQ(same.status, 206) << "unchanged: the tag still serves for a range";

  ASSERT_EQ(service(examples()).status, 200);
  std::string serviced = original_ + " serviced";
  for (const std::string& validator : {lastModified, etag}) {
    Reply resumed = call("GET", url, "", creds_.tech, {"Range: bytes=1000-", "If-Range: " + validator});
    EXPECT_EQ(resumed.status, 200) << validator;
    EXPECT_TRUE(resumed.body == serviced) << validator;
  }
  Reply guarded = call("GET", url, "", creds_.tech, {"Range: bytes=1000-", "If-Unmodified-Since: " + lastModified});
  EXPECT_EQ(guarded.status, 412);
  Reply now = call("GET", url, "", creds_.tech);
  EXPECT_EQ(now.header("ETag"), "\"" + sha256Hex(serviced) + "-2\"");
  Reply resumedNew = call("GET", url, "", creds_.tech, {"Range: bytes=1000-", "If-Range: " + now.header("ETag")});
  EXPECT_EQ(resumedNew.status, 206);
  EXPECT_TRUE(resumedNew.body == serviced.substr(1000));
}

INSTANTIATE_TEST_SUITE_P(Protocols, ServicingE2E, ::testing::Values(Proto::http1, Proto::http2),
                         [](const auto& info) { return std::string(protoName(info.param)); });

// An announced body larger than the free space for temporary files is refused before
// a byte of it is read; a client that goes away mid-upload leaves no temporary files.
TEST(ServicingUploadTest, BodyThatCannotFitIsRefusedUnreadAndABrokenUploadLeavesNothing) {
  FakeTools tools;
  ScratchDir tmp;
  ServerProcess s;
  s.addEnv(tools.pathEnv());
  s.addEnv("TMPDIR=" + tmp.path());
  ASSERT_TRUE(s.start());
  Credentials creds = signIn(s.baseURL());
  Reply up = callAs(s.baseURL(), Proto::http1, "POST", "/api/v1/images?name=x", "wim", creds.admin);
  std::string id = json::parse(up.body)["id"];
  int64_t announced = int64_t{1} << 60;
  Call c = abortingUpload(s.baseURL() + "/api/v1/images/" + id + "/service", Proto::http1, {creds.admin}, announced,
                          1 << 20);
  Reply r = perform(c);
  EXPECT_EQ(r.status, 507) << r.error;
  std::string msg = json::parse(r.body, nullptr, false).value("error", "");
  EXPECT_EQ(msg.rfind("package upload failed: the upload of " + std::to_string(announced) + " bytes does not fit: only ", 0), 0u) << msg;
  EXPECT_NE(msg.find(" bytes are free on the volume of " + tmp.path()), std::string::npos) << msg;
  EXPECT_TRUE(fs::is_empty(tmp.path()));

  for (Proto proto : {Proto::http1, Proto::http2}) {
    Call broken = abortingUpload(s.baseURL() + "/api/v1/images/" + id + "/service", proto, {creds.admin}, 64 << 20,
                                 4 << 20);
    EXPECT_NE(perform(broken).error, "");
    EXPECT_TRUE(eventually([&] { return fs::is_empty(tmp.path()); })) << protoName(proto);
  }
  Reply list = callAs(s.baseURL(), Proto::http1, "GET", "/api/v1/images", "", creds.admin);
  EXPECT_FALSE(json::parse(list.body)[0].contains("service_history"));
  EXPECT_EQ(tools.calls(), Calls{});
}

// A crash while the tool commits: the tool dies with the server, and the next start
// hashes the image again, corrects its entry, records the run as cut short and removes
// the run's temporary folder.
TEST(ServicingCrash, RunCutShortIsCheckedAtTheNextStart) {
  ScratchDir tmp;
  FakeTools tools;
  tools.behave("dism.exe",
               "case \"$1\" in\n"
               "  /Mount-Image) printf '%s' \"${2#/ImageFile:}\" > \"$TOOLS/mounted\" ;;\n"
               "  /Unmount-Image) printf ' half-serviced' >> \"$(cat \"$TOOLS/mounted\")\"\n"
               "    echo $$ > \"$TOOLS/dism.pid.tmp\"; mv \"$TOOLS/dism.pid.tmp\" \"$TOOLS/dism.pid\"; exec sleep 60 ;;\n"
               "esac\n"
               "exit 0");
  ServerProcess s;
  s.addEnv(tools.pathEnv());
  s.addEnv("TMPDIR=" + tmp.path());
  ASSERT_TRUE(s.start());
  Credentials creds = signIn(s.baseURL());
  Reply up = callAs(s.baseURL(), Proto::http1, "POST", "/api/v1/images?name=Win11", "original wim", creds.admin);
  ASSERT_EQ(up.status, 201) << up.body;
  const std::string id = json::parse(up.body)["id"];
  const std::string wim = s.dataDir() + "/store/images/" + id + ".wim";

  std::thread run([&] {
    callAs(s.baseURL(), Proto::http1, "POST", "/api/v1/images/" + id + "/service?description=KB1",
           makeZip({{"KB1.msu", "x"}}), creds.admin);
  });
  const std::string pidFile = tools.dir() + "/dism.pid";
  ASSERT_TRUE(eventually([&] { return fs::exists(pidFile); }, std::chrono::seconds(20))) << s.log();
  int dism = std::stoi(readWholeFile(pidFile));
  s.stop(std::chrono::milliseconds(0));
  run.join();
  EXPECT_TRUE(eventually([&] { return ::kill(dism, 0) != 0; })) << "the tool outlived the server";

  ASSERT_TRUE(s.start());
  Reply login = request("POST", s.baseURL() + "/api/v1/auth/login", R"({"password":"e2e password 1"})");
  const std::string set = login.header("Set-Cookie");
  json im = json::parse(callAs(s.baseURL(), Proto::http1, "GET", "/api/v1/images", "",
                               "Cookie: " + set.substr(0, set.find(';')))
                            .body)[0];
  const std::string bytes = readWholeFile(wim);
  EXPECT_EQ(bytes, "original wim half-serviced");
  EXPECT_EQ(im["size_bytes"], bytes.size());
  EXPECT_EQ(im["sha256"], sha256Hex(bytes));
  ASSERT_EQ(im["service_history"].size(), 1u) << im;
  EXPECT_EQ(im["service_history"][0]["result"], "failure");
  EXPECT_EQ(im["service_history"][0]["description"], "KB1");
  EXPECT_FALSE(fs::exists(wim + ".servicing"));
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "the run's temporary folder is removed at start";
  EXPECT_NE(s.log().find("servicing: removed the folder " + tmp.path() + "/ostrevaine-svc-"), std::string::npos)
      << s.log();
}

}  // namespace
}  // namespace tarrow::testing
