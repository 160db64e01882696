/*
 * Checks the direct-capture drop at each level. First it checks how a `Host` header becomes a host
 * name and the shape of capture passwords. It then runs drop commands and their clean-up against
 * fake tools placed first on PATH. Next it sweeps and races capture sessions in an in-process
 * `Server`. Where Samba can be tested, it sets up and tears down a real drop through a private
 * smbd. `CaptureToolsTest` installs the fakes and collects log lines; `CaptureSessionsTest` builds
 * on it with a server over a scratch data directory. The `TEST_SAMBA_CONF` and `TEST_SAMBA_TOOLS`
 * variables point the server at the private configuration and at wrapped tools, and each test
 * unsets them again.
 */
#include "server/capture_share.h"

#include <fnmatch.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "server/capture.h"
#include "server/server.h"
#include "support/fake_tools.h"
#include "support/private_smbd.h"
#include "support/server_process.h"
#include "util/log.h"
#include "util/process.h"

namespace tarrow::server {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;

// `requestHost` strips a port and IPv6 brackets. A bare "fe80::1" is kept whole rather than split
// at a colon. Empty brackets or no `Host` fall back to `serverHostName()`, or to "localhost" when
// that is empty.
TEST(RequestHostTest, HostHeaderWithoutPortAndBrackets) {
  std::string own = serverHostName();
  struct Case {
    const char* host;
    std::string want;
  } cases[] = {
      {"[fe80::1]:8967", "fe80::1"}, {"[fe80::1]", "fe80::1"},  {"server.lan:8967", "server.lan"},
      {"server.lan", "server.lan"},  {"10.0.0.5:8967", "10.0.0.5"}, {"fe80::1", "fe80::1"},
      {"[]:8967", own.empty() ? "localhost" : own}, {"", own.empty() ? "localhost" : own},
  };
  for (const auto& c : cases) {
    http::Request r;
    // The header is set only for a non-empty case, so `""` tests a request without `Host`.
    if (*c.host) r.headers.set("Host", c.host);
    EXPECT_EQ(requestHost(r), c.want) << c.host;
  }
}

// The alphabet leaves out I, O, l, 0 and 1, giving 24 + 25 + 8 = 57 characters. A password is 26
// characters: a 4-character prefix shared by every password, then 22 drawn from that alphabet.
TEST(CapturePasswordTest, FixedPrefixAndAlphabet) {
  const std::string alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::string prefix;
  for (int i = 0; i < 200; ++i) {
    auto pw = randomCapturePassword();
    ASSERT_TRUE(pw.ok());
    ASSERT_EQ(pw->size(), 26u);
    // The first of the 200 draws fixes the prefix that every later password must repeat.
    if (prefix.empty()) prefix = pw->substr(0, 4);
    EXPECT_EQ(pw->substr(0, 4), prefix) << "one prefix for every password";
    for (char c : pw->substr(4)) ASSERT_NE(alphabet.find(c), std::string::npos) << *pw;
  }
  // The prefix is an uppercase letter, a digit, a lowercase letter and a dash, for example the
  // shape "A1b-".
  EXPECT_TRUE(isupper(prefix[0]) && isdigit(prefix[1]) && islower(prefix[2]) && prefix[3] == '-') << prefix;
}

// Tests that run the drop's tools: fakes first on PATH, the process log captured.
class CaptureToolsTest : public ::testing::Test {
 protected:
  // Saves PATH so TearDown can put it back, then puts the fake tools first. The log sink appends
  // under `logMu_` because server calls made from several threads, as in the race test, may log at
  // once.
  void SetUp() override {
    const char* p = getenv("PATH");
    savedPath_ = p ? p : "";
    setenv("PATH", tools_.pathValue().c_str(), 1);
    setenv("TEST_CAPTURE_DROP_TOOLS", "net.exe", 1);  // drops made as on Windows
    setLogSink([this](std::string_view line) {
      std::lock_guard lk(logMu_);
      log_.emplace_back(line);
    });
  }
  // Undoes SetUp. The sink is dropped first, so no later log line reaches this fixture's vector
  // once it is destroyed.
  void TearDown() override {
    setLogSink(nullptr);
    unsetenv("TEST_CAPTURE_DROP_TOOLS");
    setenv("PATH", savedPath_.c_str(), 1);
  }
  // Joins the lines with no separator; the tests only search the joined text for substrings.
  std::string logText() {
    std::lock_guard lk(logMu_);
    std::string all;
    for (const auto& l : log_) all += l;
    return all;
  }

  testing::FakeTools tools_;
  std::string savedPath_;
  std::mutex logMu_;
  std::vector<std::string> log_;
};

// The error reads "<program> failed: <cause>: <output>", with stdout then stderr, trimmed. The
// arguments, which here include a password, never appear. The cause keeps only the exit status,
// and with no output the message ends at the status. A missing program yields
// `ErrProgramNotFound`. The last check expects a fake given no behaviour to succeed.
TEST_F(CaptureToolsTest, CommandErrorsNameTheProgramNeverTheArguments) {
  tools_.behave("net.exe", "echo '  progress'; echo 'System error 5 has occurred.  ' >&2; exit 2");
  Error e = runCaptureCommand("net.exe", {"user", "VSQ1", "Secret-Pass", "/add"});
  EXPECT_EQ(e.message(), "net.exe failed: exit status 2: progress\nSystem error 5 has occurred.");
  EXPECT_EQ(e.cause().message(), "exit status 2");
  tools_.behave("net.exe", "exit 3");
  EXPECT_EQ(runCaptureCommand("net.exe", {"Secret-Pass"}).message(), "net.exe failed: exit status 3");
  tools_.remove("net.exe");
  e = runCaptureCommand("net.exe", {"Secret-Pass"});
  EXPECT_TRUE(e.is(ErrProgramNotFound));
  EXPECT_EQ(e.message(), "net.exe failed: program not found on the search path");
  EXPECT_TRUE(runCaptureCommand("icacls.exe", {"x"}).ok());
}

TEST_F(CaptureToolsTest, CleanupTouchesOnlyWhatTheDropNames) {
  // A default `captureDrop` names no share, account or directory, so neither a command nor a log
  // line may come of it.
  cleanupCaptureDrop(captureDrop{});
  EXPECT_EQ(tools_.calls(), Calls{}) << "an empty drop runs nothing";
  EXPECT_EQ(logText(), "") << "and logs nothing";

  testing::ScratchDir scratch;
  // The staging directory holds a nested file, so its removal must be recursive; it is passed with
  // a trailing slash.
  std::string dir = scratch / "incoming/0a1b2c3d4e5f";
  fs::create_directories(dir + "/sub");
  std::ofstream(dir + "/sub/capture.wim") << "partial";
  // net.exe fails only for its "share" subcommand. The failure is logged, yet clean-up still
  // deletes the account and the directory.
  tools_.behave("net.exe", "case \"$1\" in share) echo 'The share name does not exist.'; exit 2;; esac");
  cleanupCaptureDrop(captureDrop{.ShareName = "VSQ0A1B2C3D4E5F$", .Username = "HOST\\VSQ0A1B2C3D4E5F",
                                 .Dir = dir + "/"});
  // Share deletion runs before account deletion. With no `LocalUser`, the whole "HOST\\..."
  // `Username` is what gets deleted.
  EXPECT_EQ(tools_.calls(), (Calls{{"net.exe", "share", "VSQ0A1B2C3D4E5F$", "/delete", "/y"},
                                   {"net.exe", "user", "HOST\\VSQ0A1B2C3D4E5F", "/delete"}}))
      << "without LocalUser the account named by Username goes";
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_NE(logText().find("direct capture cleanup: failed to remove share VSQ0A1B2C3D4E5F$: net.exe failed: "
                           "exit status 2: The share name does not exist."),
            std::string::npos)
      << logText();
  tools_.clearCalls();
  // Cleaning a directory that is already gone must not log about the staging dir.
  cleanupCaptureDrop(captureDrop{.Dir = dir});  // already gone: fine, nothing logged
  EXPECT_EQ(logText().find("staging dir"), std::string::npos);
}

// An in-process server on a scratch data directory, for what a client cannot reach:
// the expiry sweep at a chosen time and completions racing each other.
class CaptureSessionsTest : public CaptureToolsTest {
 protected:
  // Builds the server after the tool fixture so its drop commands already find the fakes and its
  // log lines reach `log_`.
  void SetUp() override {
    CaptureToolsTest::SetUp();
    auto s = Server::New(data_ / "data", "", "test", "1.0");
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
  }
  // Resets the server before the base restores PATH and the log sink, so anything its shutdown
  // runs or logs still goes to the fakes and `log_`.
  void TearDown() override {
    server_.reset();
    CaptureToolsTest::TearDown();
  }
  // On failure this returns an empty reply after recording the error, so later checks fail instead
  // of the test aborting.
  protocol::CaptureBeginReply begin(const std::string& name) {
    auto r = server_->beginCapture("10.0.0.5", name, "", "", "", "");
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : protocol::CaptureBeginReply{};
  }
  std::string stagingDir(const std::string& id) { return server_->StorePath() + "/incoming/" + id; }
  // How many times the drop of capture `id` was torn down (its account deleted).
  int teardowns(const std::string& id) {
    // The account is "VSQ" plus the id in uppercase, e.g. id "0a1b2c3d4e5f" gives
    // "VSQ0A1B2C3D4E5F". Only exact `net.exe user <account> /delete` calls are counted.
    std::string user = "VSQ" + id;
    for (char& ch : user) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    int n = 0;
    for (const auto& c : tools_.calls())
      if (c == std::vector<std::string>{"net.exe", "user", user, "/delete"}) ++n;
    return n;
  }

  testing::ScratchDir data_;
  std::unique_ptr<Server> server_;
};

TEST_F(CaptureSessionsTest, SweepEndsOnlySessionsPastTheirExpiry) {
  Time start = now();
  auto a = begin("a");
  auto b = begin("b");
  // A session expires six hours after it begins, so `ExpiresAt` must lie between six hours after
  // `start` and six hours after now.
  EXPECT_GE(a.ExpiresAt, start + std::chrono::hours(6));
  EXPECT_LE(a.ExpiresAt, now() + std::chrono::hours(6));
  EXPECT_EQ(server_->activeCaptures(), 2);

  // A sweep at exactly the expiry time ends nothing: only sessions strictly past it are swept.
  server_->cleanupExpiredCaptures(a.ExpiresAt);  // not strictly after a's expiry
  EXPECT_EQ(server_->activeCaptures(), 2);

  // Past its expiry but not swept yet, a session can still complete.
  std::ofstream(stagingDir(b.ID) + "/capture.wim") << "wim bytes";
  server_->cleanupExpiredCaptures(a.ExpiresAt + std::chrono::nanoseconds(1));
  // b was begun after a, and it can still complete after this sweep at a's expiry plus 1 ns.
  auto done = server_->completeCapture(b.ID);
  EXPECT_TRUE(done.ok()) << done.error().message();

  // By this point b is complete, so only a remains to end. Its staging directory goes, its account
  // is deleted once, and the log names a but not b.
  server_->cleanupExpiredCaptures(a.ExpiresAt + std::chrono::minutes(1));
  EXPECT_EQ(server_->activeCaptures(), 0);
  EXPECT_FALSE(fs::exists(stagingDir(a.ID)));
  EXPECT_EQ(teardowns(a.ID), 1);
  EXPECT_NE(logText().find("cleaning up expired direct capture session " + a.ID), std::string::npos);
  EXPECT_EQ(logText().find("cleaning up expired direct capture session " + b.ID), std::string::npos);
  // A swept session is gone: completing it afterwards reports `ErrCaptureNotFound`.
  EXPECT_TRUE(server_->completeCapture(a.ID).error().is(ErrCaptureNotFound));
}

// Completion, cancellation and the sweep race for the same sessions: each session
// ends exactly once, and at most one image comes of it.
TEST_F(CaptureSessionsTest, EachSessionEndsExactlyOnceUnderRaces) {
  // Sets up eight sessions, each with a staged image. Every session gets a completing thread and a
  // cancelling thread, and one sweep runs at now + 7 h, which is past every six-hour expiry.
  constexpr int kSessions = 8;
  std::vector<std::string> ids;
  for (int i = 0; i < kSessions; ++i) {
    ids.push_back(begin("race " + std::to_string(i)).ID);
    std::ofstream(stagingDir(ids.back()) + "/capture.wim") << "image " << i;
  }
  std::atomic<int> completed{0}, notFound{0};
  std::vector<std::thread> threads;
  for (const std::string& id : ids) {
    threads.emplace_back([&, id] {
      auto r = server_->completeCapture(id);
      // Errors other than `ErrCaptureNotFound` are counted nowhere, so they make the sum check
      // below fail.
      if (r.ok()) ++completed;
      else if (r.error().is(ErrCaptureNotFound)) ++notFound;
    });
    threads.emplace_back([&, id] { server_->cancelCapture(id); });
  }
  threads.emplace_back([&] { server_->cleanupExpiredCaptures(now() + std::chrono::hours(7)); });
  for (auto& t : threads) t.join();

  // Every session is either completed or found already gone, never both and never neither.
  EXPECT_EQ(completed + notFound, kSessions);
  // Each successful completion must add exactly one image to the store, and no other path may add
  // one.
  EXPECT_EQ(static_cast<int>(server_->getStore()->List().size()), completed.load());
  EXPECT_EQ(server_->activeCaptures(), 0);
  for (const std::string& id : ids) {
    // The drop of each session is torn down exactly once, whichever of the three threads ended it.
    EXPECT_EQ(teardowns(id), 1) << id;
    EXPECT_FALSE(fs::exists(stagingDir(id))) << id;
  }
}

// The expiry sweep with the drop Samba makes: share, account and password entry go.
TEST(SambaCaptureSessionsTest, ExpiredSessionsLoseTheirDrop) {
  // Runs only where Samba can be tested. It points the server at a private smbd's configuration,
  // so it reads that instead of the system's.
  SKIP_UNLESS_SAMBA_TESTABLE();
  testing::PrivateSmbd smbd;
  ASSERT_TRUE(smbd.start());
  setenv("TEST_SAMBA_CONF", smbd.conf().c_str(), 1);
  testing::ScratchDir data;
  ::chmod(data.path().c_str(), 0755);  // the capture account passes through it
  auto s = Server::New(data / "data", "", "test", "1.0");
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto begun = (*s)->beginCapture("10.0.0.5", "expiring", "", "", "", "");
  ASSERT_TRUE(begun.ok()) << begun.error().message();
  // The local account is the name `captureDropNames` derives from the id; its share is the same
  // name with "$" appended.
  const std::string user = captureDropNames(begun->ID).LocalUser;
  EXPECT_TRUE(testing::localAccountExists(user));
  EXPECT_TRUE(smbd.shares().contains(user + "$"));
  EXPECT_TRUE(smbd.passwordEntries().contains(user));

  (*s)->cleanupExpiredCaptures(begun->ExpiresAt + std::chrono::nanoseconds(1));
  // After the sweep the account, share, password entry and staging directory must all be gone.
  EXPECT_EQ((*s)->activeCaptures(), 0);
  EXPECT_FALSE(testing::localAccountExists(user));
  EXPECT_EQ(smbd.shares(), std::set<std::string>{});
  EXPECT_EQ(smbd.passwordEntries(), std::set<std::string>{});
  EXPECT_FALSE(fs::exists((*s)->StorePath() + "/incoming/" + begun->ID));
  unsetenv("TEST_SAMBA_CONF");
}

// The Samba clean-up's commands, and its refusal to touch a share or an account that
// the capture rule does not name (fakes of the tools: nothing real is touched).
TEST_F(CaptureToolsTest, SambaCleanupRemovesOnlyCaptureNames) {
  // Clears the Windows tool switch so the Samba clean-up path runs. `TEST_SAMBA_TOOLS` then points
  // it at fakes that all exit 0.
  unsetenv("TEST_CAPTURE_DROP_TOOLS");
  for (const char* t : {"net", "smbpasswd", "pdbedit", "testparm", "useradd", "userdel", "smbcontrol"})
    tools_.behave(t, "exit 0");
  setenv("TEST_SAMBA_TOOLS", tools_.dir().c_str(), 1);
  // "homes" and "root" do not follow the capture naming, so nothing is run; the account refusal is
  // logged instead.
  cleanupCaptureDrop(captureDrop{.ShareName = "homes", .LocalUser = "root"});
  EXPECT_EQ(tools_.calls(), Calls{});
  EXPECT_NE(logText().find("local user root is no capture's: left as it is"), std::string::npos) << logText();
  cleanupCaptureDrop(captureDrop{.ShareName = "VSQ0A1B2C3D4E5F$", .Username = "HOST\\VSQ0A1B2C3D4E5F"});
  unsetenv("TEST_SAMBA_TOOLS");
  // The expected order is: remove the share from the registry configuration, close it in smbd,
  // drop the password entry, then delete the account. The account name is `Username` with "HOST\\"
  // removed.
  EXPECT_EQ(tools_.calls(), (Calls{{"net", "conf", "delshare", "VSQ0A1B2C3D4E5F$"},
                                   {"smbcontrol", "smbd", "close-share", "VSQ0A1B2C3D4E5F$"},
                                   {"smbpasswd", "-x", "VSQ0A1B2C3D4E5F"},
                                   {"userdel", "--force", "VSQ0A1B2C3D4E5F"}}));
}

// What install tells the administrator about Samba: ready, or the set-up still needed,
// never a change to smb.conf.
TEST(SambaCaptureSessionsTest, InstallAdviceSaysWhatSambaNeeds) {
  // Checks both a ready and an unready private configuration. The advice names the configuration
  // path. When unready, it quotes the setting it found and the `[global]` lines to add, followed
  // by a smbd restart. The file's bytes must be unchanged afterwards.
  SKIP_UNLESS_SAMBA_TESTABLE();
  for (bool ready : {true, false}) {
    testing::PrivateSmbd smbd(ready);  // only its configuration is read
    const std::string before = testing::readWholeFile(smbd.conf());
    setenv("TEST_SAMBA_CONF", smbd.conf().c_str(), 1);
    std::string advice = captureDropSetupAdvice();
    unsetenv("TEST_SAMBA_CONF");
    if (ready) {
      EXPECT_EQ(advice, "Direct capture: Samba is set up for it (" + smbd.conf() + ").");
    } else {
      EXPECT_NE(advice.find("registry shares is \"No\""), std::string::npos) << advice;
      EXPECT_NE(advice.find("[global] section of " + smbd.conf() +
                            ":\n    registry shares = yes\n    server min protocol = SMB2_02\n    map to guest = "
                            "never\nthen restart smbd"),
                std::string::npos)
          << advice;
    }
    EXPECT_EQ(testing::readWholeFile(smbd.conf()), before);
  }
}

// A step of the Samba set-up that fails undoes every step before it, in reverse order,
// with the real tools: no share, password entry, account or staging folder is left.
TEST(SambaCaptureSessionsTest, FailedSetupStepsLeaveNothing) {
  SKIP_UNLESS_SAMBA_TESTABLE();
  testing::PrivateSmbd smbd;
  ASSERT_TRUE(smbd.start());
  struct Case {
    // The `when` pattern is a shell glob matched against the whole argument list.
    const char* tool;      // wrapped: fails when its arguments match `when`
    const char* when;
    std::vector<const char*> undone;  // the undo steps, in their order
  } cases[] = {
      {"smbpasswd", "*-a*", {"userdel"}},
      {"net", "*setparm*valid*", {"net conf delshare", "smbpasswd -x", "userdel"}},
  };
  // Each case gets fresh tool and data directories, so `calls.log` and the staging folder start
  // empty.
  for (const auto& c : cases) {
    testing::ScratchDir tools, data;
    ::chmod(data.path().c_str(), 0755);
    for (const char* t : {"net", "smbpasswd", "pdbedit", "testparm", "smbcontrol", "useradd", "userdel"}) {
      std::string real = "/usr/bin/" + std::string(t);
      // The wrapper execs the real program from /usr/bin, or from /usr/sbin when it is not in
      // /usr/bin.
      if (::access(real.c_str(), X_OK) != 0) real = "/usr/sbin/" + std::string(t);
      // Each wrapper appends "<tool> <args>" to `calls.log`. For the case's tool it exits 3 with
      // "refused" on stderr when the arguments match `when`; otherwise it execs the real program.
      std::ofstream(tools / t) << "#!/bin/sh\n"
                               << "echo \"" << t << " $*\" >> '" << (tools / "calls.log") << "'\n"
                               << (c.tool == std::string(t) ? "case \"$*\" in " + std::string(c.when) +
                                                                  ") echo 'refused' >&2; exit 3;; esac\n"
                                                            : "")
                               << "exec " << real << " \"$@\"\n";
      ::chmod((tools / t).c_str(), 0755);
    }
    setenv("TEST_SAMBA_CONF", smbd.conf().c_str(), 1);
    setenv("TEST_SAMBA_TOOLS", tools.path().c_str(), 1);
    auto s = Server::New(data / "data", "", "test", "1.0");
    ASSERT_TRUE(s.ok()) << s.error().message();
    auto begun = (*s)->beginCapture("10.0.0.5", "failing", "", "", "", "");
    // The variables are unset before any assertion, so a failing `ASSERT` cannot leave them set
    // for later tests.
    unsetenv("TEST_SAMBA_TOOLS");
    unsetenv("TEST_SAMBA_CONF");
    ASSERT_FALSE(begun.ok()) << c.tool;
    EXPECT_EQ(begun.error().message(), std::string(c.tool) + " failed: exit status 3: refused");
    std::string calls = testing::readWholeFile(tools / "calls.log");
    size_t at = calls.find("useradd ");
    ASSERT_NE(at, std::string::npos) << calls;
    // Takes the account from the useradd line: "VSQ" plus 12 characters, 15 in all, the length of
    // "VSQ0A1B2C3D4E5F".
    std::string user = calls.substr(calls.find("VSQ", at), 15);
    EXPECT_FALSE(testing::localAccountExists(user)) << c.tool;
    EXPECT_EQ(smbd.shares(), std::set<std::string>{}) << c.tool;
    EXPECT_EQ(smbd.passwordEntries(), std::set<std::string>{}) << c.tool;
    EXPECT_TRUE(fs::is_empty((*s)->StorePath() + "/incoming")) << c.tool;
    // After the refused call come the undo steps, each once, in reverse order of set-up.
    std::istringstream lines(calls.substr(calls.find('\n', calls.rfind("useradd ")) + 1));
    std::vector<std::string> after;
    bool failedYet = false;
    for (std::string line; std::getline(lines, line);) {
      if (!failedYet) {
        // `fnmatch` runs over the whole logged line, tool name included. For example, "smbpasswd
        // -a VSQ..." matches "*-a*".
        failedYet = line.rfind(c.tool, 0) == 0 && fnmatch(c.when, line.c_str(), 0) == 0;
        continue;
      }
      if (line.rfind("smbcontrol", 0) != 0) after.push_back(line);
    }
    ASSERT_EQ(after.size(), c.undone.size()) << calls;
    for (size_t i = 0; i < after.size(); ++i) {
      std::string want = c.undone[i];
      std::string got = after[i];
      // The program must equal the first word of the expected step, and the remaining words must
      // appear somewhere in the logged line.
      EXPECT_EQ(got.substr(0, got.find(' ')), want.substr(0, want.find(' '))) << calls;
      EXPECT_NE(got.find(want.substr(want.find(' ') + 1)), std::string::npos) << got << " for " << want;
    }
  }
}

}  // namespace
}  // namespace tarrow::server
