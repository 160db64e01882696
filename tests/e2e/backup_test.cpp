// Backup and restore end to end: the zip's entries, order, bytes and format rules as
// an independent reader (Python's zipfile) sees them; restore's whitelist, errors,
// uploads that cannot fit or break off, and catalogs that the running server reloads
// instead of writing its old ones back. A restore is all or nothing: a refused one
// (a file the server could not load, a name given twice, a rename that fails) leaves
// every file byte for byte as it was, and the server starts again as before.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "support/client.h"
#include "support/held_upload.h"
#include "support/server_process.h"
#include "support/session.h"

namespace tarrow::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs python3 with a script and arguments; its standard output.
std::string python(const ScratchDir& tmp, const std::string& script, const std::string& args) {
  std::string file = tmp / "script.py";
  std::ofstream(file) << script;
  std::string out;
  if (FILE* p = ::popen(("python3 " + file + " " + args).c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << out;
  }
  return out;
}

// What Python's zipfile reads from a zip: per entry its name, method, date and time,
// extra field, flags and the SHA-256 of its content; testzip() checks every CRC.
json inspect(const ScratchDir& tmp, const std::string& zipBytes) {
  std::ofstream(tmp / "in.zip", std::ios::binary) << zipBytes;
  std::string out = python(tmp, R"(
import hashlib, json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
print(json.dumps({"bad": z.testzip(), "entries": [
  {"name": i.filename, "method": i.compress_type, "time": list(i.date_time), "extra": i.extra.hex(),
   "flags": i.flag_bits, "sha": hashlib.sha256(z.read(i)).hexdigest(), "text": z.read(i).decode("latin-1")}
  for i in z.infolist()]}))
)", tmp / "in.zip");
  return json::parse(out, nullptr, false);
}

// A zip made by Python from (name, content) pairs, in order; repeated names allowed.
std::string makeZip(const ScratchDir& tmp, const std::vector<std::pair<std::string, std::string>>& entries) {
  json pairs = json::array();
  for (const auto& [n, c] : entries) pairs.push_back({n, c});
  std::ofstream(tmp / "entries.json") << pairs.dump();
  python(tmp, R"(
import json, sys, warnings, zipfile
warnings.simplefilter("ignore")
with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED) as z:
  for name, content in json.load(open(sys.argv[1])):
    z.writestr(name, content)
)", tmp / "entries.json " + tmp / "out.zip");
  return readWholeFile(tmp / "out.zip");
}

// A stored entry whose central directory claims an enormous size (zip64), as a zip
// bomb would: the bytes actually there are few.
std::string bombZip(const std::string& name) {
  auto le = [](std::string& b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b += static_cast<char>(v >> (8 * i));
  };
  const std::string data = "tiny";
  const uint64_t claimed = uint64_t(1) << 50;
  std::string z, cd;
  le(z, 0x04034b50, 4), le(z, 45, 2), le(z, 0, 2), le(z, 0, 2), le(z, 0, 4);
  le(z, 0, 4), le(z, data.size(), 4), le(z, data.size(), 4), le(z, name.size(), 2), le(z, 0, 2);
  z += name + data;
  le(cd, 0x02014b50, 4), le(cd, 45, 2), le(cd, 45, 2), le(cd, 0, 2), le(cd, 0, 2), le(cd, 0, 4);
  le(cd, 0, 4), le(cd, data.size(), 4), le(cd, 0xFFFFFFFF, 4), le(cd, name.size(), 2), le(cd, 12, 2);
  le(cd, 0, 2), le(cd, 0, 2), le(cd, 0, 2), le(cd, 0, 4), le(cd, 0, 4);
  cd += name;
  le(cd, 1, 2), le(cd, 8, 2), le(cd, claimed, 8);
  std::string end;
  le(end, 0x06054b50, 4), le(end, 0, 4), le(end, 1, 2), le(end, 1, 2), le(end, cd.size(), 4);
  le(end, z.size(), 4), le(end, 0, 2);
  return z + cd + end;
}

// Every file and directory under `dir` with its content (directories: empty), by path.
std::map<std::string, std::string> filesUnder(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out[e.path().string()] = e.is_directory() ? "" : readWholeFile(e.path().string());
  return out;
}

// The paths in which two snapshots differ, for a readable failure.
std::string differences(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::string out;
  for (const auto& [path, bytes] : a)
    if (auto it = b.find(path); it == b.end() || it->second != bytes) out += " " + path;
  for (const auto& [path, bytes] : b)
    if (!a.contains(path)) out += " +" + path;
  return out;
}

std::string localDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm));
}

const char kRestoredMessage[] =
    "restored \u2014 restart the Tarrow (service: restart it; console: relaunch) for the changes to take effect";

class BackupE2E : public ::testing::TestWithParam<Proto> {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.path() + "/t");
    server_.addEnv("TMPDIR=" + tmp_.path() + "/t");  // the restore's temporary files land here
    ASSERT_TRUE(server_.start());
    creds_ = signIn(server_.baseURL());
  }
  Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    return callAs(server_.baseURL(), GetParam(), method, path, body, creds_.admin);
  }
  std::string data(const std::string& f) const { return server_.dataDir() + "/" + f; }
  std::string store(const std::string& f) const { return server_.dataDir() + "/store/" + f; }
  std::string upload(const std::string& name) {
    Reply r = call("POST", "/api/v1/images?name=" + name, "image " + name);
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body, nullptr, false).value("id", "");
  }
  std::vector<std::string> imageNames() {
    std::vector<std::string> out;
    for (auto& im : json::parse(call("GET", "/api/v1/images").body)) out.push_back(im["name"]);
    return out;
  }
  bool tempEmpty() const { return fs::is_empty(tmp_.path() + "/t"); }
  // A fresh admin session (after a restart): its cookie header.
  std::string login() {
    Reply r = request("POST", server_.baseURL() + "/api/v1/auth/login", R"({"password":"e2e password 1"})");
    EXPECT_EQ(r.status, 200) << r.body;
    std::string set = r.header("Set-Cookie");
    return "Cookie: " + set.substr(0, set.find(';'));
  }

  ScratchDir tmp_;
  ServerProcess server_;
  Credentials creds_;
};

TEST_P(BackupE2E, EntriesInOrderDeflatedWithoutTimes) {
  upload("Win11");
  ASSERT_EQ(call("POST", "/api/v1/profiles", R"({"name":"Lab"})").status, 200);
  ASSERT_EQ(call("POST", "/api/v1/events", R"({"type":"deploy","serial":"S1"})").status, 201);
  std::ofstream(data("config.json")) << "{}";  // drivers.json does not exist: left out

  Reply r = call("GET", "/api/v1/backup");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/zip");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"ostrevaine-backup-" + localDate() + ".zip\"");
  EXPECT_FALSE(r.has("Content-Length")) << "produced while sent";

  json z = inspect(tmp_, r.body);
  ASSERT_TRUE(z.is_object()) << "Python cannot read the zip";
  EXPECT_TRUE(z["bad"].is_null()) << "CRC mismatch in " << z["bad"];
  std::vector<std::string> names;
  for (auto& e : z["entries"]) {
    names.push_back(e["name"]);
    EXPECT_EQ(e["method"], 8) << e["name"];
    EXPECT_EQ(e["time"], json::parse("[1980,0,0,0,0,0]")) << e["name"] << ": DOS date and time zero";
    EXPECT_EQ(e["extra"], "") << e["name"] << ": no extra fields";
    std::string name = e["name"];
    if (name != "MANIFEST.txt") {
      std::string path = name.starts_with("data/") ? data(name.substr(5)) : store(name.substr(6));
      EXPECT_EQ(e["sha"], sha256Hex(readWholeFile(path))) << name;
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"data/config.json", "data/auth.json", "data/events.ndjson",
                                             "store/catalog.json", "store/profiles.json", "MANIFEST.txt"}));
  std::string manifest = z["entries"].back()["text"];
  EXPECT_TRUE(std::regex_match(manifest, std::regex("Ostrevaine Tarrow backup\ncreated: "
                                                    "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\nversion: 1\\.0\\.0-rc2\n"
                                                    "note: config \\+ catalogs only; image/driver payloads are not "
                                                    "included\n")))
      << manifest;
}

// An older backup against the folders as they are now: entries whose files are gone
// are dropped and named in the reply, files added since are kept and counted; and codes
// keyed on another server are announced as lost.
TEST_P(BackupE2E, RestoreOfAnOlderBackupSaysWhatItDroppedAndKept) {
  const std::string gone = upload("Gone");
  Reply backup = call("GET", "/api/v1/backup");
  ASSERT_EQ(backup.status, 200);
  const std::string added = upload("Added");
  ASSERT_EQ(call("DELETE", "/api/v1/images/" + gone).status, 204);

  Reply r = call("POST", "/api/v1/restore", backup.body);
  ASSERT_EQ(r.status, 200) << r.body;
  json got = json::parse(r.body);
  EXPECT_EQ(got["message"], kRestoredMessage);
  EXPECT_EQ(got["dropped"], json::parse(R"([{"kind":"image","id":")" + gone + R"(","name":"Gone"}])"));
  EXPECT_EQ(got["uncatalogued"], json::parse(R"({"count":1,"bytes":11})"));
  EXPECT_FALSE(got.contains("notes")) << "the codes were made with this server's key";
  EXPECT_TRUE(imageNames().empty()) << "neither the dropped entry nor the later file is listed";
  EXPECT_TRUE(fs::exists(store("images/" + added + ".wim"))) << "a file no catalog lists is never deleted";
  EXPECT_EQ(readWholeFile(store("catalog.json")), "[]");

  // The same backup on a server with a key of its own.
  ServerProcess other;
  ASSERT_TRUE(other.start());
  Credentials c = signIn(other.baseURL());
  Reply elsewhere = callAs(other.baseURL(), GetParam(), "POST", "/api/v1/restore", backup.body, c.admin);
  ASSERT_EQ(elsewhere.status, 200) << elsewhere.body;
  json note = json::parse(elsewhere.body)["notes"];
  ASSERT_TRUE(note.is_array() && note.size() == 1) << elsewhere.body;
  EXPECT_NE(note[0].get<std::string>().find("issue the codes again"), std::string::npos);
}

// A restore puts the files back, and the running server works on the restored
// catalogs from then on: a change after the restore neither loses the restored
// entries nor claims success while discarding them.
TEST_P(BackupE2E, RoundTripReloadsTheCatalogs) {
  upload("before");
  Reply prof = call("POST", "/api/v1/profiles", R"({"name":"Lab","next_seq":10})");
  std::string pid = json::parse(prof.body)["id"];
  ASSERT_EQ(call("POST", "/api/v1/profiles/" + pid + "/nextseq").body, "{\"seq\":10}\n");
  Reply backup = call("GET", "/api/v1/backup");
  ASSERT_EQ(backup.status, 200);
  std::string catalog = readWholeFile(store("catalog.json"));

  upload("after");  // not in the backup
  ASSERT_EQ(call("POST", "/api/v1/techs", R"({"name":"Later"})").status, 201);
  for (int i = 0; i < 3; ++i) call("POST", "/api/v1/profiles/" + pid + "/nextseq");

  Reply r = call("POST", "/api/v1/restore", backup.body);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string head = json({{"message", kRestoredMessage}, {"restored", 3}}).dump();
  EXPECT_EQ(r.body, head.substr(0, head.size() - 1) + R"(,"uncatalogued":{"count":1,"bytes":11}})" + "\n")
      << "auth.json, catalog.json and profiles.json; the image uploaded since is kept and counted";
  EXPECT_EQ(readWholeFile(store("catalog.json")), catalog);
  EXPECT_TRUE(tempEmpty()) << "the upload's temporary file is removed";

  EXPECT_EQ(imageNames(), std::vector<std::string>{"before"}) << "the restored catalog is in effect";
  EXPECT_EQ(call("POST", "/api/v1/profiles/" + pid + "/nextseq").body, "{\"seq\":11}\n")
      << "the restored counter is in effect";
  upload("later");
  EXPECT_EQ(imageNames(), (std::vector<std::string>{"later", "before"}));
  json onDisk = json::parse(readWholeFile(store("catalog.json")));
  ASSERT_EQ(onDisk.size(), 2u) << "the change went onto the restored catalog";

  // The credentials cannot be reloaded in place: their changes fail until a restart
  // instead of writing the old credentials back.
  std::string auth = readWholeFile(data("auth.json"));
  Reply tech = call("POST", "/api/v1/techs", R"({"name":"Again"})");
  EXPECT_NE(tech.status, 201);
  EXPECT_NE(tech.body.find("restart"), std::string::npos) << tech.body;
  EXPECT_EQ(readWholeFile(data("auth.json")), auth);
}

// Replacing the catalogs under an upload still streaming in would let the upload
// write its old catalog back: refused until the upload is in.
TEST_P(BackupE2E, CatalogRestoreWaitsForNoUploadInFlight) {
  upload("kept");
  Reply backup = call("GET", "/api/v1/backup");
  Call up;
  up.method = "POST";
  up.url = server_.baseURL() + "/api/v1/images?name=slow";
  up.proto = GetParam();
  up.headers = {creds_.admin};
  HeldUpload slow(up, pseudoRandomBytes(2 << 20, 3), 1 << 20);
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : fs::directory_iterator(store("images")))
      if (e.path().extension() == ".part") return true;
    return false;
  }));
  std::string catalog = readWholeFile(store("catalog.json"));
  Reply r = call("POST", "/api/v1/restore", backup.body);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(json::parse(r.body, nullptr, false)["error"],
            "cannot restore the image catalogs while uploads or other writes into the image store are in progress");
  EXPECT_EQ(readWholeFile(store("catalog.json")), catalog);

  ASSERT_EQ(slow.finish().status, 201);
  EXPECT_EQ(imageNames(), (std::vector<std::string>{"slow", "kept"}));
  ASSERT_EQ(call("POST", "/api/v1/restore", backup.body).status, 200);
  EXPECT_EQ(imageNames(), std::vector<std::string>{"kept"});
}

TEST_P(BackupE2E, WhitelistAndTheCurrentStore) {
  // The store moves first: store files go to wherever the store is now.
  std::string other = server_.dir() + "/other";
  ASSERT_EQ(call("POST", "/api/v1/storage", json{{"path", other}}.dump()).status, 200);
  std::string config = readWholeFile(data("config.json"));

  std::string zip = makeZip(tmp_, {
                                      {"MANIFEST.txt", "ignored"},
                                      {"data/", ""},
                                      {"data/../config.json", "no"},
                                      {"data/sub/config.json", "no"},
                                      {"DATA/config.json", "no"},
                                      {"data/Config.json", "no"},
                                      {"unknown.txt", "no"},
                                      {"data/events.ndjson", "{\"id\":\"e1\",\"type\":\"deploy\"}\n"},
                                      {"store/catalog.json", "[]"},
                                  });
  Reply r = call("POST", "/api/v1/restore", zip);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["restored"], 2);
  EXPECT_EQ(readWholeFile(other + "/catalog.json"), "[]");
  EXPECT_FALSE(fs::exists(store("catalog.json"))) << "never the old store";
  EXPECT_EQ(readWholeFile(data("events.ndjson")), "{\"id\":\"e1\",\"type\":\"deploy\"}\n");
  EXPECT_EQ(readWholeFile(data("config.json")), config);
  EXPECT_FALSE(fs::exists(server_.dir() + "/config.json"));
  EXPECT_FALSE(fs::exists(data("sub")));
  EXPECT_EQ(json::parse(call("GET", "/api/v1/events").body).size(), 1u) << "the event log is in effect at once";
}

TEST_P(BackupE2E, BadRestoresChangeNothing) {
  upload("keep");
  std::string catalog = readWholeFile(store("catalog.json")), auth = readWholeFile(data("auth.json"));
  // An entry whose compressed bytes were damaged on the way: one byte of its data flipped.
  std::string damaged = makeZip(tmp_, {{"data/auth.json", R"({"techs": [], "admin_hash": "00"})"}});
  damaged[30 + std::string("data/auth.json").size() + 4] ^= 0x55;
  struct Case {
    std::string body;
    long status;
    std::string error;
  } cases[] = {
      {"not a zip at all", 400, "not a valid backup zip: Not a zip archive"},
      {"", 400, "not a valid backup zip: Not a zip archive"},
      {makeZip(tmp_, {{"MANIFEST.txt", "only"}}), 400, "no recognizable Tarrow files in the backup"},
      {makeZip(tmp_, {{"data/sub/auth.json", "x"}, {"store/../catalog.json", "[]"}}), 400,
       "no recognizable Tarrow files in the backup"},
      {bombZip("data/auth.json"), 500, "restoring auth.json: the entry holds 1125899906842624 bytes, more than the "},
      {makeZip(tmp_, {{"store/profiles.json", "[]"}, {"store/catalog.json", "not json"}}), 400,
       "restoring catalog.json: not a valid image catalog: json: parse error"},
      {damaged, 400, "restoring auth.json: "},
      // Read whole to be checked, as the server reads it at start: a size no catalog
      // comes near is refused unread.
      {makeZip(tmp_, {{"store/catalog.json", "[]" + std::string(64 << 20, ' ')}}), 400,
       "restoring catalog.json: the entry holds 67108866 bytes, more than the 67108864 bytes this file may hold"},
  };
  for (const Case& c : cases) {
    Reply r = call("POST", "/api/v1/restore", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    std::string err = json::parse(r.body, nullptr, false).value("error", "");
    EXPECT_EQ(err.substr(0, c.error.size()), c.error) << err;
  }
  EXPECT_EQ(readWholeFile(store("catalog.json")), catalog);
  EXPECT_EQ(readWholeFile(data("auth.json")), auth);
  EXPECT_FALSE(fs::exists(data("auth.json.restoring")));
  EXPECT_FALSE(fs::exists(store("profiles.json"))) << "nothing of a refused restore is written";
  EXPECT_FALSE(fs::exists(store("profiles.json.restoring")));
  EXPECT_TRUE(tempEmpty());
  EXPECT_EQ(imageNames(), std::vector<std::string>{"keep"});
}

// A rename that fails half-way through the swap undoes the renames before it: the file
// swapped in first gets its own bytes back, and the store, retired for the swap, is
// opened again on its own catalogs.
TEST_P(BackupE2E, EntryThatCannotBeWrittenStopsTheRestore) {
  upload("kept");
  ASSERT_EQ(call("POST", "/api/v1/events", R"({"type":"deploy","serial":"S1"})").status, 201);
  fs::create_directories(data("config.json"));  // a rename cannot put a file there
  auto before = filesUnder(server_.dir());
  std::string zip = makeZip(tmp_, {{"data/events.ndjson", "{}\n"}, {"data/config.json", "{}"}, {"store/catalog.json", "[]"}});
  Reply r = call("POST", "/api/v1/restore", zip);
  EXPECT_EQ(r.status, 500);
  std::string err = json::parse(r.body)["error"];
  EXPECT_EQ(err.rfind("restoring config.json: rename " + data("config.json.restoring") + " ", 0), 0u) << err;
  EXPECT_EQ(filesUnder(server_.dir()), before) << "changed:" << differences(before, filesUnder(server_.dir()));
  EXPECT_EQ(json::parse(call("GET", "/api/v1/events").body).size(), 1u);
  upload("after");
  EXPECT_EQ(imageNames(), (std::vector<std::string>{"after", "kept"})) << "the store works on";
}

// A refused restore, whatever is wrong with it, changes no file in the data directory
// or the store (the good entries around the bad one included), and the server goes
// on, and starts again, exactly as before: its credentials, its saved store location,
// its catalogs.
TEST_P(BackupE2E, RefusedRestoreLeavesEveryFileAndTheServerStartsAsBefore) {
  std::string other = server_.dir() + "/other";
  ASSERT_EQ(call("POST", "/api/v1/storage", json{{"path", other}}.dump()).status, 200);  // saved in config.json
  upload("kept");
  ASSERT_EQ(call("POST", "/api/v1/profiles", R"({"name":"Lab"})").status, 200);
  ASSERT_EQ(call("POST", "/api/v1/events", R"({"type":"deploy","serial":"S1"})").status, 201);
  const std::string auth = readWholeFile(data("auth.json"));
  const auto before = filesUnder(server_.dir());

  // Each bad file travels in a whole backup of files that would load, each of which
  // would change the server: the built-in store, first-run credentials, empty catalogs
  // and an empty event log.
  const std::vector<std::pair<std::string, std::string>> good = {
      {"data/config.json", "{}"},      {"data/auth.json", R"({"techs": []})"}, {"store/catalog.json", "[]"},
      {"data/events.ndjson", ""},      {"store/drivers.json", "[]"},           {"store/profiles.json", "null"}};
  struct Case {
    std::vector<std::pair<std::string, std::string>> bad;
    std::string error;  // how the error begins
  } cases[] = {
      {{{"data/auth.json", R"({"admin_hash": )"}},
       "restoring auth.json: not a valid credential store: json: parse error"},
      {{{"data/auth.json", R"({"iters": "many"})"}},
       R"(restoring auth.json: not a valid credential store: json: member "iters" must be an integer)"},
      {{{"data/auth.json", R"({"techs": [{"id": 7}]})"}},
       R"(restoring auth.json: not a valid credential store: json: member "techs[0].id" must be text)"},
      {{{"data/config.json", "image_store=/elsewhere"}},
       "restoring config.json: not a valid configuration: json: parse error"},
      {{{"data/config.json", R"(["/elsewhere"])"}},
       "restoring config.json: not a valid configuration: json: value must be an object"},
      {{{"data/config.json", R"({"image_store": 5})"}},
       R"(restoring config.json: not a valid configuration: json: member "image_store" must be text)"},
      {{{"data/auth.json", auth}, {"data/auth.json", auth}},
       "restoring auth.json: the backup holds data/auth.json more than once"},
      {{{"store/drivers.json", "[]"}, {"store/drivers.json", "[]"}},
       "restoring drivers.json: the backup holds store/drivers.json more than once"},
      {{{"store/catalog.json", R"({"id": "abc"})"}},
       "restoring catalog.json: not a valid image catalog: json: value must be a list"},
      {{{"store/catalog.json", R"([{"id": "a", "size_bytes": "big"}])"}},
       "restoring catalog.json: not a valid image catalog: json: member "},
      {{{"store/drivers.json", R"([{"id": "../../auth"}])"}},
       R"(restoring drivers.json: not a valid driver-pack catalog: driver pack id "../../auth" is not a plain )"
       "file name"},
      {{{"store/profiles.json", R"([{"name": 7}])"}},
       "restoring profiles.json: not a valid profile catalog: json: member "},
      {{{"data/events.ndjson", "{\"type\":\"deploy\"}\n" + std::string((1 << 20) + 1, 'x') + "\n"}},
       "restoring events.ndjson: reading events.ndjson: line 2 is longer than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    // The good files other than the bad one's, half of them before it and half after.
    std::vector<std::pair<std::string, std::string>> entries;
    for (size_t i = 0; i < good.size(); ++i) {
      if (i == good.size() / 2) entries.insert(entries.end(), c.bad.begin(), c.bad.end());
      if (good[i].first != c.bad.front().first) entries.push_back(good[i]);
    }
    Reply r = call("POST", "/api/v1/restore", makeZip(tmp_, entries));
    EXPECT_EQ(r.status, 400) << r.body;
    std::string err = json::parse(r.body, nullptr, false).value("error", "");
    EXPECT_EQ(err.substr(0, c.error.size()), c.error) << err;
    auto after = filesUnder(server_.dir());
    EXPECT_EQ(after, before) << c.error << ": changed:" << differences(before, after);
  }
  EXPECT_TRUE(tempEmpty());
  EXPECT_EQ(imageNames(), std::vector<std::string>{"kept"}) << "the running server goes on as before";

  server_.stop();
  ASSERT_TRUE(server_.start());
  Reply images = callAs(server_.baseURL(), GetParam(), "GET", "/api/v1/images", "", creds_.tech);
  ASSERT_EQ(images.status, 200) << "the access code still works: " << images.body;
  EXPECT_EQ(json::parse(images.body)[0]["name"], "kept");
  std::string admin = login();
  json storage = json::parse(callAs(server_.baseURL(), GetParam(), "GET", "/api/v1/storage", "", admin).body);
  EXPECT_EQ(storage["path"], other);
  EXPECT_EQ(storage["source"], "config") << "the saved location, no fallback";
  EXPECT_EQ(json::parse(callAs(server_.baseURL(), GetParam(), "GET", "/api/v1/profiles", "", admin).body).size(), 1u);
  EXPECT_EQ(json::parse(callAs(server_.baseURL(), GetParam(), "GET", "/api/v1/events", "", admin).body).size(), 1u);
}

// A good restore replaces the files it holds, and the next start loads them.
TEST_P(BackupE2E, NextStartLoadsTheRestoredFiles) {
  upload("built-in");
  ASSERT_EQ(call("POST", "/api/v1/events", R"({"type":"deploy","serial":"S1"})").status, 201);
  ASSERT_EQ(call("POST", "/api/v1/storage", json{{"path", server_.dir() + "/other"}}.dump()).status, 200);
  upload("other");

  Reply r = call("POST", "/api/v1/restore", makeZip(tmp_, {{"data/config.json", "{}"}, {"data/events.ndjson", ""}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["restored"], 2);
  EXPECT_EQ(readWholeFile(data("config.json")), "{}");

  server_.stop();
  ASSERT_TRUE(server_.start());
  std::string admin = login();
  json storage = json::parse(callAs(server_.baseURL(), GetParam(), "GET", "/api/v1/storage", "", admin).body);
  EXPECT_EQ(storage["source"], "default") << "the restored config.json names no location";
  Reply images = callAs(server_.baseURL(), GetParam(), "GET", "/api/v1/images", "", admin);
  EXPECT_EQ(json::parse(images.body)[0]["name"], "built-in");
  EXPECT_EQ(callAs(server_.baseURL(), GetParam(), "GET", "/api/v1/events", "", admin).body, "[]\n");
  for (const auto& e : fs::recursive_directory_iterator(server_.dir()))
    EXPECT_EQ(e.path().string().find(".restor"), std::string::npos) << e.path() << " left behind";
}

INSTANTIATE_TEST_SUITE_P(Protocols, BackupE2E, ::testing::Values(Proto::http1, Proto::http2),
                         [](const auto& info) { return std::string(protoName(info.param)); });

// A server with a library worth keeping, stopped as a crash stops it (the console run
// has no stop handling): an image, a profile, an event and a technician's code.
struct StoppedServer {
  ScratchDir tmp;  // the server's temporary folder
  ServerProcess s;
  Credentials creds;
  StoppedServer() {
    s.addEnv("TMPDIR=" + tmp.path());
    EXPECT_TRUE(s.start());
    creds = signIn(s.baseURL());
    EXPECT_EQ(callAs(s.baseURL(), Proto::http1, "POST", "/api/v1/images?name=kept", "image bytes", creds.admin).status,
              201);
    EXPECT_EQ(callAs(s.baseURL(), Proto::http1, "POST", "/api/v1/profiles", R"({"name":"Lab"})", creds.admin).status,
              200);
    EXPECT_EQ(callAs(s.baseURL(), Proto::http1, "POST", "/api/v1/events", R"({"type":"deploy","serial":"S1"})",
                     creds.admin)
                  .status,
              201);
    s.stop();
  }
  std::string data(const std::string& f) const { return s.dataDir() + "/" + f; }
  std::string store(const std::string& f) const { return s.dataDir() + "/store/" + f; }
  // After a start: the server serves what it served before.
  void servesAsBefore(Proto proto) {
    Reply images = callAs(s.baseURL(), proto, "GET", "/api/v1/images", "", creds.tech);
    ASSERT_EQ(images.status, 200) << "the access code still works: " << images.body;
    EXPECT_EQ(json::parse(images.body)[0]["name"], "kept");
    EXPECT_EQ(json::parse(callAs(s.baseURL(), proto, "GET", "/api/v1/profiles", "", creds.tech).body).size(), 1u);
  }
};

// The state a crash in the middle of the swap leaves: every original kept and the
// journal on disk, the first three files swapped in (one of them, config.json, new to
// the server), the rest still staged. The next start puts every file back byte for
// byte, removes what the restore added and staged and its journal, and serves as
// before.
TEST(RestoreCrash, SwapCutShortIsUndoneAtTheNextStart) {
  StoppedServer st;
  ASSERT_FALSE(fs::exists(st.data("config.json")));
  ASSERT_FALSE(fs::exists(st.store("drivers.json")));
  const auto before = filesUnder(st.s.dir());

  struct Target {
    std::string path, restored;
    bool swapped;
  } targets[] = {
      {st.data("config.json"), R"({"image_store": "/elsewhere"})", true},
      {st.data("auth.json"), R"({"techs": []})", true},
      {st.data("events.ndjson"), "", true},
      {st.store("catalog.json"), "[]", false},
      {st.store("drivers.json"), "[]", false},
      {st.store("profiles.json"), "null", false},
  };
  json journal = {{"targets", json::array()}};
  for (const Target& t : targets) {
    const bool kept = fs::exists(t.path);
    if (kept) fs::create_hard_link(t.path, t.path + ".before-restore");
    std::ofstream(t.path + ".restoring") << t.restored;
    journal["targets"].push_back({{"path", t.path}, {"kept", kept}});
  }
  std::ofstream(st.data("restore.json")) << journal.dump(2);
  for (const Target& t : targets)
    if (t.swapped) fs::rename(t.path + ".restoring", t.path);

  ASSERT_TRUE(st.s.start());
  const auto after = filesUnder(st.s.dir());
  EXPECT_EQ(after, before) << "changed:" << differences(before, after);
  const std::string log = st.s.log();
  for (const std::string& line :
       {std::string("restore: a restore was cut short; putting back the 6 files it was replacing"),
        "restore: put back " + st.data("auth.json") + " as it was before the restore",
        "restore: removed " + st.data("config.json") + " (29 bytes), which the restore had added",
        std::string("restore: the restore that was cut short is undone")})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  st.servesAsBefore(Proto::http2);
}

// Without a journal, what a restore leaves beside its targets is stray: a crash before
// the swap (staged files, kept links) or after its commit point (kept originals). The
// start removes each, logged with its size, and the uploads in the temporary folder
// whose server is gone; an upload another live server holds locked stays.
TEST(RestoreCrash, LeftoversWithoutAJournalAreRemoved) {
  StoppedServer st;
  const auto before = filesUnder(st.s.dir());
  fs::create_hard_link(st.data("auth.json"), st.data("auth.json.before-restore"));
  std::ofstream(st.data("auth.json.restoring")) << R"({"techs": []})";
  std::ofstream(st.store("catalog.json.restoring")) << "[]";
  std::ofstream(st.store("profiles.json.before-restore")) << "[1]";
  const std::string gone = st.tmp / "ostrevaine-restore-a1B2c3.zip", held = st.tmp / "ostrevaine-restore-x9Y8z7.zip";
  std::ofstream(gone) << std::string(5000, 'z');
  std::ofstream(held) << "in use";
  std::ofstream(st.tmp / "ostrevaine-restore-notes.txt") << "not an upload";
  int lock = ::open(held.c_str(), O_RDONLY);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  ASSERT_TRUE(st.s.start());
  ::close(lock);
  const auto after = filesUnder(st.s.dir());
  EXPECT_EQ(after, before) << "changed:" << differences(before, after);
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(held)) << "its server is still running";
  EXPECT_TRUE(fs::exists(st.tmp / "ostrevaine-restore-notes.txt"));
  const std::string log = st.s.log();
  for (const std::string& line : {st.data("auth.json.restoring") + " (13 bytes)",
                                  st.data("auth.json.before-restore") + " (" +
                                      std::to_string(readWholeFile(st.data("auth.json")).size()) + " bytes)",
                                  st.store("catalog.json.restoring") + " (2 bytes)",
                                  st.store("profiles.json.before-restore") + " (3 bytes)", gone + " (5000 bytes)"})
    EXPECT_NE(log.find("restore: removed " + line), std::string::npos) << line << "\n" << log;
  st.servesAsBefore(Proto::http1);
}

// Sent over HTTP/1.1: a refusal before the body is read ends an HTTP/2 stream with a
// reset that this platform's libcurl mishandles.
TEST(RestoreUpload, TooLargeOrBrokenOffLeavesNothing) {
  ScratchDir tmp;
  ServerProcess s;
  s.addEnv("TMPDIR=" + tmp.path());
  ASSERT_TRUE(s.start());
  Credentials c = signIn(s.baseURL());
  std::string auth = readWholeFile(s.dataDir() + "/auth.json");

  Reply big = perform(abortingUpload(s.baseURL() + "/api/v1/restore", Proto::http1, {c.admin}, int64_t(1) << 55, 1 << 20));
  EXPECT_EQ(big.status, 507) << big.error;
  std::string err = json::parse(big.body, nullptr, false).value("error", "");
  EXPECT_EQ(err.rfind("restore failed: the upload of 36028797018963968 bytes does not fit: only ", 0),
            0u)
      << err;

  Call cut = abortingUpload(s.baseURL() + "/api/v1/restore", Proto::http1, {c.admin}, 64 << 20, 4 << 20);
  EXPECT_NE(perform(cut).error, "");
  EXPECT_TRUE(eventually([&] { return fs::is_empty(tmp.path()); })) << "the temporary file is removed";
  EXPECT_EQ(readWholeFile(s.dataDir() + "/auth.json"), auth);
}

}  // namespace
}  // namespace tarrow::testing
