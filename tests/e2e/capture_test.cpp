// Direct capture end to end, made as the Windows server makes it: the real binary with
// fake net.exe and icacls.exe first on its search path (and told to use them). Begin, write capture.wim into the staging folder as the share would,
// complete or cancel; every failed step of a drop undone; the staging folders an
// earlier run left removed at start-up; 501 where the tools are missing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "support/client.h"
#include "support/fake_tools.h"
#include "support/server_process.h"
#include "support/session.h"
#include "util/timefmt.h"

namespace tarrow::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;  // keeps the members in reply order
using Calls = std::vector<std::vector<std::string>>;

// Has the server make its drops with net.exe and icacls.exe, as on Windows.
constexpr const char* kWindowsDropTools = "TEST_CAPTURE_DROP_TOOLS=net.exe";

// Returns the machine's host name, or "" when gethostname fails; the zeroed buffer and the size -
// 1 limit keep the result NUL-terminated even if the name is cut short.
std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// ASCII upper-casing; the cast to unsigned char keeps toupper defined for bytes above 127. Account
// names are built with it, e.g. id "0a1b2c3d4e5f" gives "VSQ0A1B2C3D4E5F".
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// Fixture for the capture tests; each test runs once per protocol parameter and gets its own fake
// tools and its own server process, so recorded calls and data folders never carry over between
// tests.
class CaptureE2E : public ::testing::TestWithParam<Proto> {
 protected:
  // Both environment entries must be added before start(), because the server process takes its
  // environment at launch. Only after that can signIn fetch the technician and administrator
  // credentials.
  void SetUp() override {
    server_.addEnv(tools_.pathEnv());
    server_.addEnv(kWindowsDropTools);
    ASSERT_TRUE(server_.start());
    creds_ = signIn(server_.baseURL());
  }

  // Sends the request over the protocol this instance is parameterised with; `who` is a credential
  // string, and an empty one sends none (see the 401 checks).
  Reply call(const std::string& method, const std::string& path, const std::string& body, const std::string& who) {
    return callAs(server_.baseURL(), GetParam(), method, path, body, who);
  }
  // Expects 201. It parses without exceptions, so a non-JSON reply gives a discarded value and the
  // failed EXPECT is reported, rather than throwing out of the test.
  json begin(const json& body, const std::string& who) {
    Reply r = call("POST", "/api/v1/captures", body.dump(), who);
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Per-capture staging folder: <data>/store/incoming/<id>. Begin creates it and the drop's share
  // points at it.
  std::string staging(const std::string& id) const { return server_.dataDir() + "/store/incoming/" + id; }
  // The drop's commands for capture `id`, set-up and tear-down, in their order.
  Calls dropCalls(const std::string& id, const std::string& password) const {
    // The account is "VSQ" plus the upper-cased id. Three set-up commands run: add the user, set
    // the folder's ACL and create the share named user + "$". Two tear-down commands follow:
    // delete the share, then the user. Tests compare whole lists, so the order matters.
    std::string user = "VSQ" + upper(id), dir = staging(id);
    return {{"net.exe", "user", user, password, "/add", "/expires:never", "/passwordchg:no", "/y"},
            {"icacls.exe", dir, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F", "/grant:r",
             "*S-1-5-32-544:(OI)(CI)F", "/grant:r", user + ":(OI)(CI)M"},
            {"net.exe", "share", user + "$=" + dir, "/grant:" + user + ",FULL", "/remark:Ostrevaine direct capture"},
            {"net.exe", "share", user + "$", "/delete", "/y"},
            {"net.exe", "user", user, "/delete"}};
  }

  // Records every net.exe and icacls.exe invocation as its argument vector, and lets a test script
  // each tool's behaviour.
  FakeTools tools_;
  ServerProcess server_;
  Credentials creds_;
};

// A technician's begin: the name and category are trimmed, while created_by and the unknown
// "extra" member are accepted but do not show in the result.
TEST_P(CaptureE2E, TechnicianCapturesAnImage) {
  // Taken before the request, so the expiry can be bracketed from both sides.
  Time before = now();
  json b = begin({{"name", "  Win 11 Lab  "}, {"description", "ref PC"}, {"os_name", "Windows 11"},
                  {"category", " Desktops "}, {"created_by", "Someone Else"}, {"extra", 1}},
                 creds_.tech);
  std::string id = b["id"];
  // Session ids are exactly 12 lowercase hex digits; the account name and the staging folder are
  // both derived from the id.
  ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}"))) << id;
  std::string user = "VSQ" + upper(id), host = hostName();
  std::vector<std::string> keys;
  // Because ordered_json keeps reply order, this checks both the member names and their order.
  for (auto& [k, v] : b.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "share", "unc_path", "username", "password", "expires_at"}));
  EXPECT_EQ(b["share"], "\\\\127.0.0.1\\" + user + "$");
  EXPECT_EQ(b["unc_path"], "\\\\127.0.0.1\\" + user + "$\\capture.wim");
  EXPECT_EQ(b["username"], host.empty() ? user : host + "\\" + user);
  std::string password = b["password"];
  EXPECT_EQ(password.size(), 26u);
  auto expires = parseRFC3339(b["expires_at"].get<std::string>());
  ASSERT_TRUE(expires.ok());
  // The expiry must lie six hours after the begin, somewhere between the time before the request
  // and the time after it.
  EXPECT_GE(*expires, before + std::chrono::hours(6));
  EXPECT_LE(*expires, now() + std::chrono::hours(6));

  // The client writes its capture over the share into the staging folder.
  for (const std::string& dir : {staging(id), server_.dataDir() + "/store/incoming"}) {
    // Only the permission bits are compared (mask 0777); both the session folder and its
    // "incoming" parent must be owner-only.
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  // 3 << 20 is 3,145,728 bytes, made from seed 7 so that size and hash are reproducible.
  std::string wim = pseudoRandomBytes(3 << 20, 7);
  // The temporary ofstream is destroyed at the end of the statement, so the file is flushed and
  // closed before completion reads it.
  std::ofstream(staging(id) + "/capture.wim", std::ios::binary) << wim;

  Reply done = call("POST", "/api/v1/captures/" + id + "/complete", "", creds_.tech);
  ASSERT_EQ(done.status, 201) << done.body;
  json img = json::parse(done.body);
  EXPECT_EQ(img["name"], "Win 11 Lab");
  EXPECT_EQ(img["category"], "Desktops");
  EXPECT_EQ(img["description"], "ref PC");
  EXPECT_EQ(img["os_name"], "Windows 11");
  // The created_by sent at begin is ignored for a technician.
  EXPECT_EQ(img["created_by"], creds_.techName) << "a technician is recorded under their own name";
  EXPECT_EQ(img["size_bytes"], wim.size());
  EXPECT_EQ(img["sha256"], sha256Hex(wim));
  Reply list = call("GET", "/api/v1/images", "", creds_.tech);
  // Only one image exists, so the list's first entry must be the new one.
  EXPECT_EQ(json::parse(list.body)[0]["id"], img["id"]);
  // The stored file is named after the image id, not the session id, and holds the uploaded bytes
  // unchanged.
  EXPECT_EQ(readWholeFile(server_.dataDir() + "/store/images/" + img["id"].get<std::string>() + ".wim"), wim);

  // A successful completion tears the drop down, so all five commands appear: set-up then
  // tear-down.
  EXPECT_EQ(tools_.calls(), dropCalls(id, password));
  EXPECT_FALSE(fs::exists(staging(id)));
  EXPECT_NE(server_.log().find("direct capture \"Win 11 Lab\" stored as " + img["id"].get<std::string>() + " (" +
                               std::to_string(wim.size()) + " bytes)"),
            std::string::npos);
  // The password is checked against the whole server log, not only this request's lines.
  EXPECT_EQ(server_.log().find(password), std::string::npos) << "the password is never logged";

  // Completion ends the session, so a repeat is treated as an unknown id.
  Reply again = call("POST", "/api/v1/captures/" + id + "/complete", "", creds_.tech);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "{\"error\":\"capture session not found\"}\n");
}

// Invalid begins are rejected with 400. A non-string name counts as bad metadata, while a
// whitespace-only or absent name gets "required".
TEST_P(CaptureE2E, BadBeginsAndUnknownIds) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "body must be JSON capture metadata"},
      {"{\"name\":", "body must be JSON capture metadata"},
      {"[1]", "body must be JSON capture metadata"},
      {"{\"name\":7}", "body must be JSON capture metadata"},
      {"{\"name\":\" \\t \"}", "capture name is required"},
      {"{}", "capture name is required"},
  };
  for (const auto& c : cases) {
    Reply r = call("POST", "/api/v1/captures", c.body, creds_.tech);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}\n") << c.body;
  }
  // An empty credential string sends none, which gives 401 before the body is looked at.
  EXPECT_EQ(call("POST", "/api/v1/captures", "{\"name\":\"x\"}", "").status, 401);
  // Completing an unknown id is 404, while cancelling one is a quiet 204, yet still needs
  // credentials.
  EXPECT_EQ(call("POST", "/api/v1/captures/0123456789ab/complete", "", creds_.tech).status, 404);
  EXPECT_EQ(call("DELETE", "/api/v1/captures/0123456789ab", "", creds_.tech).status, 204);
  EXPECT_EQ(call("DELETE", "/api/v1/captures/0123456789ab", "", "").status, 401);
  // None of the rejected requests reached the drop tools, and "incoming" is only created by a
  // successful begin.
  EXPECT_EQ(tools_.calls(), Calls{}) << "nothing was set up";
  EXPECT_FALSE(fs::exists(server_.dataDir() + "/store/incoming")) << "no staging folder was made";
}

// An administrator's created_by is kept as sent. A cancel before completion discards the partial
// file.
TEST_P(CaptureE2E, AdministratorCapturesUnderTheNameSentAndCancels) {
  json b = begin({{"name", "Admin cap"}, {"created_by", "Lab bench 3"}}, creds_.admin);
  std::string id = b["id"];
  // A partial upload is left in the share before cancelling; the cancel must remove it together
  // with the folder.
  std::ofstream(staging(id) + "/capture.wim") << "half a capture";
  Reply r = call("DELETE", "/api/v1/captures/" + id, "", creds_.admin);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  // Cancel runs the same tear-down as completion, after the three set-up commands.
  EXPECT_EQ(tools_.calls(), dropCalls(id, b["password"]));
  EXPECT_FALSE(fs::exists(staging(id)));
  EXPECT_EQ(call("POST", "/api/v1/captures/" + id + "/complete", "", creds_.admin).status, 404);
  // The cancelled capture never reached the catalogue.
  EXPECT_EQ(call("GET", "/api/v1/images", "", creds_.admin).body, "[]\n");

  // A fresh begin with the same metadata gets a new session and id; this time completion files it
  // under "Lab bench 3".
  b = begin({{"name", "Admin cap"}, {"created_by", "Lab bench 3"}}, creds_.admin);
  id = b["id"];
  std::ofstream(staging(id) + "/capture.wim") << "whole capture";
  Reply done = call("POST", "/api/v1/captures/" + id + "/complete", "", creds_.admin);
  ASSERT_EQ(done.status, 201) << done.body;
  EXPECT_EQ(json::parse(done.body)["created_by"], "Lab bench 3");
}

// A completion without a usable capture.wim fails, ends the session and removes the
// drop; a retry finds nothing. Only a regular file of its own is filed: a link to a
// server file is refused and nothing reaches the store. The reply names files by their
// role, never by the server's paths.
TEST_P(CaptureE2E, CompletionWithoutAUsableFileEndsTheSession) {
  // The symlink case points capture.wim at this file; the checks at the end prove it was neither
  // moved nor altered.
  const std::string secret = server_.dataDir() + "/auth.json";
  // A hard link must be to a file the server never replaces: auth.json is rewritten
  // (a new file renamed over it) as requests come, and a link made before that holds
  // the old file, no longer linked from anywhere else.
  const std::string key = server_.dataDir() + "/codes.key";
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> write;
    std::string error;
  } cases[] = {
      {"nothing written", [](const std::string&) {}, "capture.wim not found in the capture share"},
      {"empty file", [](const std::string& d) { std::ofstream(d + "/capture.wim"); },
       "captured WIM is empty or unreadable"},
      {"folder", [](const std::string& d) { fs::create_directory(d + "/capture.wim"); },
       "captured WIM is empty or unreadable"},
      {"link to auth.json", [&](const std::string& d) { fs::create_symlink(secret, d + "/capture.wim"); },
       "capture.wim in the capture share is not a regular file (a link or a special file)"},
      {"hard link to codes.key", [&](const std::string& d) { fs::create_hard_link(key, d + "/capture.wim"); },
       "capture.wim in the capture share has other links to it"},
      {"fifo", [](const std::string& d) { ::mkfifo((d + "/capture.wim").c_str(), 0600); },
       "capture.wim in the capture share is not a regular file (a link or a special file)"},
  };
  // Calls are cleared for each case, so every case's list holds only its own begin and tear-down.
  for (const auto& c : cases) {
    tools_.clearCalls();
    json b = begin({{"name", "broken"}}, creds_.tech);
    std::string id = b["id"];
    // The case's content is created after begin, inside the staging folder begin made.
    c.write(staging(id));
    Reply r = call("POST", "/api/v1/captures/" + id + "/complete", "", creds_.tech);
    EXPECT_EQ(r.status, 500) << c.what;
    // The expected body is built with dump() so that quoting and escaping match the server's JSON
    // exactly.
    EXPECT_EQ(r.body, json({{"error", "finalizing capture failed: " + c.error}}).dump() + "\n") << c.what;
    // Even a failed completion runs the full tear-down.
    EXPECT_EQ(tools_.calls(), dropCalls(id, b["password"])) << c.what;
    EXPECT_FALSE(fs::exists(staging(id))) << c.what;
    EXPECT_EQ(call("POST", "/api/v1/captures/" + id + "/complete", "", creds_.tech).status, 404) << c.what;
  }
  EXPECT_EQ(call("GET", "/api/v1/images", "", creds_.tech).body, "[]\n");
  // No case left anything in the store or in "incoming".
  EXPECT_TRUE(fs::is_empty(server_.dataDir() + "/store/images")) << "nothing was moved into the store";
  EXPECT_TRUE(fs::is_empty(server_.dataDir() + "/store/incoming"));
  // symlink_status does not follow links, so this proves auth.json is still a regular file and was
  // not swapped for a link.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(secret)));
  EXPECT_NE(readWholeFile(secret).find("\"admin_hash\""), std::string::npos) << "the credential store is intact";
}

// An error deep in the store names the file by its role; the administrator's log keeps
// the full path.
TEST_P(CaptureE2E, CompletionErrorsCarryNoServerPaths) {
  // Makes the store's destination fail: images/ is moved aside and replaced by a regular file, so
  // opening images/<id>.wim gives "Not a directory".
  json b = begin({{"name", "cap"}}, creds_.tech);
  std::string id = b["id"];
  std::ofstream(staging(id) + "/capture.wim") << "whole capture";
  const std::string images = server_.dataDir() + "/store/images";
  fs::rename(images, images + ".away");
  std::ofstream(images) << "not a folder";
  Reply r = call("POST", "/api/v1/captures/" + id + "/complete", "", creds_.tech);
  // The real images folder is put back right after the one request, before any checks.
  fs::remove(images);
  fs::rename(images + ".away", images);
  EXPECT_EQ(r.status, 500);
  std::string msg = json::parse(r.body)["error"];
  // The client sees the path relative to the store ("images/<id>.wim") followed by the system
  // error text.
  EXPECT_TRUE(std::regex_match(msg, std::regex("finalizing capture failed: open images/[0-9a-f]{12}\\.wim in the "
                                               "image store: Not a directory")))
      << msg;
  // No part of the server's directory may appear in the reply.
  EXPECT_EQ(msg.find(server_.dir()), std::string::npos) << msg;
  // The log entry names the capture id and the absolute images path.
  EXPECT_NE(server_.log().find("finalizing capture " + id + " failed: open " + images + "/"), std::string::npos)
      << server_.log();
  // The staging folder is removed even though the store step failed.
  EXPECT_TRUE(fs::is_empty(server_.dataDir() + "/store/incoming"));
}

// Each failing step of the drop undoes what came before it; the error names the tool
// and its output, never the password.
TEST_P(CaptureE2E, FailedSetupStepsAreUndone) {
  // Three failures, one at each set-up step. The first fails only "user ... /add" (exit 2, stdout)
  // before any account exists, so nothing is undone. The second makes icacls fail (exit 5,
  // stderr). The third fails share creation but lets deletes pass (exit 9, no output, so the error
  // ends at the status).
  struct Case {
    const char* tool;
    std::string behaviour;  // the failing tool's script
    size_t callsBeforeUndo;  // set-up commands that ran
    std::string error;
  } cases[] = {
      {"net.exe", "[ \"$1\" = user ] && [ \"$4\" = /add ] && { echo 'The account already exists.'; exit 2; }; exit 0",
       1, "net.exe failed: exit status 2: The account already exists."},
      {"icacls.exe", "echo 'Access is denied.' >&2; exit 5", 2, "icacls.exe failed: exit status 5: Access is denied."},
      {"net.exe", "[ \"$1\" = share ] && [ \"$3\" != /delete ] && exit 9; exit 0", 3,
       "net.exe failed: exit status 9"},
  };
  for (const auto& c : cases) {
    tools_.clearCalls();
    // Both tools are reset to succeed first, since a script set by an earlier case would otherwise
    // stay in force.
    tools_.behave("net.exe", "exit 0");
    tools_.behave("icacls.exe", "exit 0");
    tools_.behave(c.tool, c.behaviour);
    Reply r = call("POST", "/api/v1/captures", "{\"name\":\"x\"}", creds_.tech);
    EXPECT_EQ(r.status, 500) << c.tool;
    EXPECT_EQ(r.body, json({{"error", "direct capture setup failed: " + c.error}}).dump() + "\n");
    Calls calls = tools_.calls();
    ASSERT_GE(calls.size(), 1u);
    ASSERT_GE(calls[0].size(), 3u);
    // The first recorded call is net.exe user <USER> <PASSWORD> /add ..., so the account and
    // password are read from argv 2 and 3.
    std::string user = calls[0][2];
    std::string password = calls[0][3];
    // "VSQ" plus 12 hex digits is 15 characters; the id is the lower-cased rest. Any other length
    // gives "" and the comparisons below fail.
    std::string id = user.size() == 15 ? user.substr(3) : "";
    for (char& ch : id) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    Calls want = dropCalls(id, password);
    // Keeps only the set-up commands that actually ran. The share delete is expected even when
    // creating the share failed or was never tried.
    want.resize(c.callsBeforeUndo);
    if (c.callsBeforeUndo > 1) {  // the account existed: the whole drop is torn down
      want.push_back({"net.exe", "share", user + "$", "/delete", "/y"});
      want.push_back({"net.exe", "user", user, "/delete"});
    }
    EXPECT_EQ(calls, want) << c.tool;
    EXPECT_FALSE(fs::exists(staging(id))) << c.tool;
    // Neither the error body nor the log may contain the generated password.
    EXPECT_EQ(r.body.find(password), std::string::npos);
    EXPECT_EQ(server_.log().find(password), std::string::npos);
  }
  EXPECT_TRUE(fs::is_empty(server_.dataDir() + "/store/incoming"));
}

// Every TEST_P above runs under both protocols, and the test names get the protocol's name as a
// suffix.
INSTANTIATE_TEST_SUITE_P(Protocols, CaptureE2E, ::testing::Values(Proto::http1, Proto::http2),
                         [](const auto& info) { return std::string(protoName(info.param)); });

// Startup cleanup of "incoming": a stray file is only removed, while a session-named folder first
// has its drop removed. Entries are handled in name order.
TEST(CaptureStartupTest, LeftoverStagingEntriesAreRemovedInNameOrder) {
  FakeTools tools;
  ServerProcess s;
  s.addEnv(tools.pathEnv());
  s.addEnv(kWindowsDropTools);
  ASSERT_TRUE(s.start());
  // A first start with no leftovers must log no cleanup at all.
  for (const auto& line : s.logLines()) EXPECT_EQ(line.find("capture cleanup"), std::string::npos) << line;
  s.stop();

  std::string incoming = s.dataDir() + "/store/incoming";
  // A nested folder checks that the removal is recursive, not just of capture.wim.
  fs::create_directories(incoming + "/bbbbbbbbbbbb/sub");
  std::ofstream(incoming + "/bbbbbbbbbbbb/sub/capture.wim") << "partial";
  std::ofstream(incoming + "/aaaaaaaaaaaa") << "a stray file";
  ASSERT_TRUE(s.start());
  std::vector<std::string> cleanup;
  for (const auto& line : s.logLines()) {
    // Cutting each line at the marker drops whatever prefix the log puts before the message.
    auto at = line.find("capture cleanup: ");
    if (at != std::string::npos) cleanup.push_back(line.substr(at));
  }
  // "aaaaaaaaaaaa" comes first by name even though it is a plain file. The folder gets two lines:
  // the drop removal, then the folder removal.
  EXPECT_EQ(cleanup, (std::vector<std::string>{
                         "capture cleanup: removed orphaned capture dir " + incoming +
                             "/aaaaaaaaaaaa (left over from a previous run)",
                         "capture cleanup: removing share VSQBBBBBBBBBBBB$ and local user VSQBBBBBBBBBBBB of "
                         "orphaned capture bbbbbbbbbbbb",
                         "capture cleanup: removed orphaned capture dir " + incoming +
                             "/bbbbbbbbbbbb (left over from a previous run)",
                     }));
  EXPECT_TRUE(fs::is_empty(incoming));
  // The stray file caused no net.exe calls.
  EXPECT_EQ(tools.calls(), (Calls{{"net.exe", "share", "VSQBBBBBBBBBBBB$", "/delete", "/y"},
                                  {"net.exe", "user", "VSQBBBBBBBBBBBB", "/delete"}}))
      << "only a capture's folder has a drop";
}

// The server dies with captures open: one written by its client, one whose completion
// had taken the file out of the share. The next start removes each capture's share
// and account, keeps every captured file in the images folder where the storage
// status counts it as uncatalogued, catalogs nothing, and empties "incoming". Where
// net.exe is missing the removal is a logged no-op.
TEST(CaptureStartupTest, CapturesOfAServerThatDiedAreReclaimedAndTheirFilesKept) {
  FakeTools tools;
  ServerProcess s;
  s.addEnv(tools.pathEnv());
  s.addEnv(kWindowsDropTools);
  ASSERT_TRUE(s.start());
  Credentials creds = signIn(s.baseURL());
  // value("id", "") gives "" if the reply was not JSON, so a failed begin shows up as a failed
  // EXPECT rather than an exception.
  auto begin = [&] {
    Reply r = callAs(s.baseURL(), Proto::http2, "POST", "/api/v1/captures", R"({"name":"cut short"})", creds.tech);
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body, nullptr, false).value("id", "");
  };
  const std::string incoming = s.dataDir() + "/store/incoming", images = s.dataDir() + "/store/images";
  const std::string written = begin(), completing = begin();
  const std::string wim1 = pseudoRandomBytes(3 << 20, 1), wim2 = pseudoRandomBytes(1 << 20, 2);
  std::ofstream(incoming + "/" + written + "/capture.wim", std::ios::binary) << wim1;
  // Simulates a completion caught midway: the file already sits beside the session folder as
  // <id>.wim, while the folder and drop remain.
  std::ofstream(incoming + "/" + completing + ".wim", std::ios::binary) << wim2;  // taken out of the share
  s.stop();  // the console run has no stop handling: the server dies as in a crash
  // Cleared so that only the restart's cleanup calls are compared.
  tools.clearCalls();

  ASSERT_TRUE(s.start());
  Calls want;
  // std::set orders the two ids, matching the name-order cleanup: share then user for each id.
  for (const std::string& id : std::set<std::string>{written, completing}) {
    std::string user = "VSQ" + upper(id);
    want.push_back({"net.exe", "share", user + "$", "/delete", "/y"});
    want.push_back({"net.exe", "user", user, "/delete"});
  }
  EXPECT_EQ(tools.calls(), want);
  EXPECT_TRUE(fs::is_empty(incoming));
  std::multiset<std::string> kept;
  // Recovered files get fresh 12-hex names, so they are matched by content through a multiset, not
  // by name.
  for (const auto& e : fs::directory_iterator(images)) {
    EXPECT_TRUE(std::regex_match(e.path().filename().string(), std::regex("[0-9a-f]{12}\\.wim"))) << e.path();
    kept.insert(readWholeFile(e.path().string()));
  }
  EXPECT_EQ(kept, (std::multiset<std::string>{wim1, wim2})) << "every captured byte is kept";
  Reply in = request("POST", s.baseURL() + "/api/v1/auth/login", R"({"password":"e2e password 1"})");
  ASSERT_EQ(in.status, 200) << in.body;
  // The Cookie header is built from the name=value part of Set-Cookie, the text before the first
  // ';'.
  const std::string admin = "Cookie: " + in.header("Set-Cookie").substr(0, in.header("Set-Cookie").find(';'));
  // Recovered files are kept but not catalogued.
  EXPECT_EQ(callAs(s.baseURL(), Proto::http1, "GET", "/api/v1/images", "", admin).body, "[]\n");
  json storage = json::parse(callAs(s.baseURL(), Proto::http2, "GET", "/api/v1/storage", "", admin).body);
  // Storage status counts both recovered files and their combined byte size as uncatalogued.
  EXPECT_EQ(storage["uncatalogued_files"], 2);
  EXPECT_EQ(storage["uncatalogued_bytes"], wim1.size() + wim2.size());
  // The log names the kept file's size and its absolute path in the images folder.
  EXPECT_NE(s.log().find("(" + std::to_string(wim1.size()) + " bytes) in the image store as " + images + "/"),
            std::string::npos)
      << s.log();

  // Without net.exe there is no drop to remove: one line, nothing run, the file kept.
  s.stop();
  // A fixed, valid-looking id, so the expected log line can be written out in full.
  const std::string orphan = "0a1b2c3d4e5f";
  fs::create_directories(incoming + "/" + orphan);
  std::ofstream(incoming + "/" + orphan + "/capture.wim") << "third capture";
  // With net.exe gone, the cleanup must skip drop removal, yet still empty "incoming" and keep the
  // file.
  tools.remove("net.exe");
  tools.clearCalls();
  ASSERT_TRUE(s.start());
  EXPECT_EQ(tools.calls(), Calls{});
  EXPECT_NE(s.log().find("capture cleanup: no share VSQ0A1B2C3D4E5F$ or local user VSQ0A1B2C3D4E5F to remove for "
                         "orphaned capture " + orphan + ": net.exe is not available on this server"),
            std::string::npos)
      << s.log();
  EXPECT_TRUE(fs::is_empty(incoming));
  // The images folder now holds the two files kept earlier plus this third one.
  EXPECT_EQ(std::distance(fs::directory_iterator(images), fs::directory_iterator()), 3);
}

// Each missing tool gets its own fresh server, so the other tool is present in each run; begin
// then answers 501.
TEST(CaptureStartupTest, WithoutTheToolsBeginIsNotSupported) {
  for (const char* missing : {"net.exe", "icacls.exe"}) {
    FakeTools tools;
    tools.remove(missing);
    ServerProcess s;
    s.addEnv(tools.pathEnv());
    s.addEnv(kWindowsDropTools);
    ASSERT_TRUE(s.start());
    Credentials creds = signIn(s.baseURL());
    Reply r = callAs(s.baseURL(), Proto::http1, "POST", "/api/v1/captures", "{\"name\":\"x\"}", creds.tech);
    EXPECT_EQ(r.status, 501) << missing;
    EXPECT_EQ(r.body, "{\"error\":\"direct capture requires a Windows Tarrow with file sharing available\"}\n");
    // The unsupported begin created no staging area and ran neither tool.
    EXPECT_FALSE(fs::exists(s.dataDir() + "/store/incoming")) << missing;
    EXPECT_EQ(tools.calls(), Calls{}) << missing;
  }
}

}  // namespace
}  // namespace tarrow::testing
