// Direct capture on a Linux server over real Samba: a private smbd of the test's own
// (its own smb.conf on a high loopback port), the real binary pointed at the same
// configuration, a real WIM put with smbclient as the capturing PC would, and real
// local accounts. Needs root, Samba, smbclient and wimtools (CI has them).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/client.h"
#include "support/private_smbd.h"
#include "support/server_process.h"
#include "support/session.h"
#include "util/process.h"

namespace tarrow::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// A small real WIM, made with wimcapture from a folder of a few files.
std::string makeWim(const ScratchDir& scratch) {
  fs::create_directories(scratch / "tree/Windows/System32");
  std::ofstream(scratch / "tree/Windows/System32/config.txt") << "a reference PC's file\n";
  std::ofstream(scratch / "tree/big.bin", std::ios::binary) << pseudoRandomBytes(1 << 20, 29);
  auto made = runProcess({"wimcapture", scratch / "tree", scratch / "capture.wim", "Reference PC"});
  EXPECT_TRUE(made.ok() && made->success()) << (made ? made->output : made.error().message());
  return readWholeFile(scratch / "capture.wim");
}

class SambaCaptureE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_SAMBA_TESTABLE();
    ASSERT_TRUE(smbd_.start());
    server_.addEnv(smbd_.serverEnv());
    // The capture account must pass through every folder above its staging folder; a
    // scratch directory is made for its owner alone.
    ::chmod(server_.dir().c_str(), 0755);
    ASSERT_TRUE(server_.start());
    creds_ = signIn(server_.baseURL());
  }

  json begin(const std::string& name) {
    Reply r = callAs(server_.baseURL(), Proto::http2, "POST", "/api/v1/captures", json({{"name", name}}).dump(),
                     creds_.tech);
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  Reply call(const std::string& method, const std::string& path) {
    return callAs(server_.baseURL(), Proto::http1, method, path, "", creds_.tech);
  }
  // The share of a begun capture, the account and its password entry.
  bool dropThere(const std::string& id) {
    std::string user = "VSQ" + upper(id);
    return smbd_.shares().contains(user + "$") || smbd_.passwordEntries().contains(user) || localAccountExists(user);
  }
  bool dropWhole(const std::string& id) {
    std::string user = "VSQ" + upper(id);
    return smbd_.shares().contains(user + "$") && smbd_.passwordEntries().contains(user) && localAccountExists(user);
  }
  Result<ProcessResult> put(const json& b, const std::string& user, const std::string& password,
                            const std::string& local) {
    std::string share = b["share"].get<std::string>();
    return smbd_.smbclient(share.substr(share.rfind('\\') + 1), user, password, "put " + local + " capture.wim");
  }

  ScratchDir scratch_;
  PrivateSmbd smbd_;
  ServerProcess server_;
  Credentials creds_;
};

// A capture's share takes only its own account with its own password; what it writes
// becomes an image with the file's digest; the drop is gone after completion and
// after a cancel.
TEST_F(SambaCaptureE2E, CaptureOverTheShareBecomesAnImage) {
  const std::string wim = makeWim(scratch_);
  ASSERT_FALSE(wim.empty());
  json a = begin("Win 11 Lab"), b = begin("Other bench");
  const std::string idA = a["id"], idB = b["id"];
  const std::string userA = "VSQ" + upper(idA), userB = "VSQ" + upper(idB);
  ASSERT_TRUE(dropWhole(idA) && dropWhole(idB));
  EXPECT_EQ(a["username"].get<std::string>().substr(a["username"].get<std::string>().rfind('\\') + 1), userA);

  // The share is hidden and only for its account; the staging folder is that
  // account's alone.
  auto shown = smbd_.net({"conf", "showshare", userA + "$"});
  ASSERT_TRUE(shown.ok() && shown->success());
  for (const char* line : {"browseable = no", "guest ok = no", "create mask = 0600", "directory mask = 0700"})
    EXPECT_NE(shown->output.find(line), std::string::npos) << line << " in " << shown->output;
  EXPECT_NE(shown->output.find("valid users = " + userA), std::string::npos) << shown->output;
  const std::string staging = server_.dataDir() + "/store/incoming/" + idA;
  struct stat st {};
  ASSERT_EQ(::stat(staging.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(st.st_uid, 0u) << "the capture account owns its staging folder";

  const std::string local = scratch_ / "capture.wim";
  auto wrong = put(a, userA, "V7q-not-the-password", local);
  ASSERT_TRUE(wrong.ok());
  EXPECT_FALSE(wrong->success());
  EXPECT_NE(wrong->output.find("NT_STATUS_LOGON_FAILURE"), std::string::npos) << wrong->output;
  auto other = put(a, userB, b["password"], local);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->success()) << "another capture's account is refused: " << other->output;
  EXPECT_NE(other->output.find("NT_STATUS_ACCESS_DENIED"), std::string::npos) << other->output;
  EXPECT_FALSE(fs::exists(staging + "/capture.wim"));

  auto written = put(a, a["username"], a["password"], local);  // host-qualified, as the client presents it
  ASSERT_TRUE(written.ok());
  ASSERT_TRUE(written->success()) << written->output;

  Reply done = call("POST", "/api/v1/captures/" + idA + "/complete");
  ASSERT_EQ(done.status, 201) << done.body;
  json img = json::parse(done.body);
  EXPECT_EQ(img["sha256"], sha256Hex(wim));
  EXPECT_EQ(img["size_bytes"], wim.size());
  const std::string file = server_.dataDir() + "/store/images/" + img["id"].get<std::string>() + ".wim";
  EXPECT_EQ(readWholeFile(file), wim);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid()) << "the image is the server's, not the deleted account's";
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(json::parse(call("GET", "/api/v1/images").body)[0]["id"], img["id"]);
  EXPECT_FALSE(dropThere(idA)) << "share, account and password entry removed";
  EXPECT_FALSE(fs::exists(staging));

  EXPECT_EQ(call("DELETE", "/api/v1/captures/" + idB).status, 204);
  EXPECT_FALSE(dropThere(idB));
  EXPECT_FALSE(put(b, b["username"], b["password"], local)->success()) << "the cancelled share is gone";
  for (const json* c : {&a, &b})
    EXPECT_EQ(server_.log().find((*c)["password"].get<std::string>()), std::string::npos) << "never logged";
}

// A server that died with a capture open removes its share, account and password
// entry at the next start, and any other drop its Samba still holds by the naming
// rule; shares and accounts of other names stay.
TEST_F(SambaCaptureE2E, RestartRemovesLeftoverDrops) {
  json a = begin("cut short");
  const std::string id = a["id"];
  ASSERT_TRUE(dropWhole(id));
  server_.stop();  // the console run has no stop handling: it dies as in a crash

  // A share by the rule whose staging folder is gone, and two that do not match.
  const std::string stray = "VSQ0A1B2C3D4E5F$";
  for (const std::string& share : {stray, std::string("VSQ0A1B2C3D4E5$"), std::string("keepme")}) {
    auto made = smbd_.net({"conf", "addshare", share, scratch_.path()});
    ASSERT_TRUE(made.ok() && made->success()) << share;
  }
  ASSERT_TRUE(server_.start());
  EXPECT_FALSE(dropThere(id)) << server_.log();
  EXPECT_EQ(smbd_.shares(), (std::set<std::string>{"VSQ0A1B2C3D4E5$", "keepme"}));
  EXPECT_NE(server_.log().find("capture cleanup: removing share VSQ" + upper(id) + "$ and local user VSQ" +
                               upper(id) + " of orphaned capture " + id),
            std::string::npos)
      << server_.log();
  EXPECT_NE(server_.log().find("capture cleanup: removing share " + stray), std::string::npos) << server_.log();
  EXPECT_EQ(server_.log().find("failed to remove"), std::string::npos) << server_.log();
  EXPECT_TRUE(fs::is_empty(server_.dataDir() + "/store/incoming"));
}

// Without Samba, or with a Samba not set up for it, begin answers 501 saying what is
// needed, and nothing is made.
TEST(SambaCaptureMissingTest, BeginIsNotSupportedAndMakesNothing) {
  ScratchDir noTools;
  PrivateSmbd unready(false);  // never started: only its configuration is read
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::string error;
  } cases[] = {
      {"no Samba tools", {"TEST_SAMBA_TOOLS=" + noTools.path(), unready.serverEnv()},
       "direct capture on a Linux Tarrow needs Samba: install the packages samba and passwd (apt-get install samba "
       "passwd) and start smbd; missing here: net, smbpasswd, pdbedit, testparm, useradd, userdel"},
      {"no registry shares", {unready.serverEnv()},
       "direct capture on a Linux Tarrow needs Samba set up for it: in the [global] section of " + unready.conf() +
           " set \"registry shares = yes\", \"server min protocol = SMB2_02\", \"map to guest = never\", then "
           "restart smbd (now registry shares is \"No\")"},
  };
  for (const auto& c : cases) {
    ServerProcess s;
    for (const auto& e : c.env) s.addEnv(e);
    ASSERT_TRUE(s.start());
    Credentials creds = signIn(s.baseURL());
    Reply r = callAs(s.baseURL(), Proto::http1, "POST", "/api/v1/captures", "{\"name\":\"x\"}", creds.tech);
    EXPECT_EQ(r.status, 501) << c.what;
    EXPECT_EQ(r.body, json({{"error", c.error}}).dump() + "\n") << c.what;
    EXPECT_FALSE(fs::exists(s.dataDir() + "/store/incoming")) << c.what;
    EXPECT_EQ(unready.shares(), std::set<std::string>{}) << c.what;
    EXPECT_EQ(unready.passwordEntries(), std::set<std::string>{}) << c.what;
  }
}

}  // namespace
}  // namespace tarrow::testing
