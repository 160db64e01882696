// The program's command line, run for real: the usage text, the flag parser's help and
// errors, words that only look like commands, and the service commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/client.h"
#include "support/server_process.h"
#include "support/usage_text.h"

namespace tarrow::testing {
namespace {

using Args = std::vector<std::string>;

const std::string kUsage = std::string(kUsageText) + "\n";

std::string argsText(const Args& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

bool isEmptyDir(const std::string& dir) { return std::filesystem::is_empty(dir); }

// A listen address on a free port, so that a run that wrongly starts serving neither
// takes the default port nor hangs on it.
std::string spareAddr() { return "127.0.0.1:" + std::to_string(freePort()); }

TEST(CliTest, UsageWordsPrintTheUsageTextAndStartNothing) {
  ScratchDir cwd;
  const Args cases[] = {{"-h"}, {"help"}, {"--help"}, {"help", "-addr", spareAddr(), "-bogus"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(argsText(args));
    RunResult r = runToCompletion(args, cwd.path());
    EXPECT_EQ(r.status, 0) << r.startError;
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(isEmptyDir(cwd.path())) << "a usage request created files";
}

TEST(CliTest, HelpMetByTheFlagParserPrintsTheFlagList) {
  ScratchDir cwd;
  const Args cases[] = {
      {"-help"},
      {"-addr", spareAddr(), "-h"},
      {"--no-discovery", "-help"},
      {"-data", "elsewhere", "--h"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(argsText(args));
    RunResult r = runToCompletion(args, cwd.path(), std::chrono::seconds(5));
    EXPECT_EQ(r.status, 0) << r.startError << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("ostrevaine-server [flags]"), std::string::npos)
        << "the usage text, not the flag list";
    // Every run flag, in definition order, with the help texts the list must show.
    size_t at = 0;
    const char* const inOrder[] = {
        "-data",
        "-store",
        "image store directory \xE2\x80\x94 local path or UNC share (overrides the saved setting)",
        "-addr",
        "HTTPS listen address for the API and web console",
        ":8967",
        "-name",
        "server name shown to clients",
        "-no-discovery",
        "disable the UDP LAN discovery responder",
    };
    for (const char* want : inOrder) {
      size_t found = r.err.find(want, at);
      EXPECT_NE(found, std::string::npos) << "missing or out of order: " << want << "\n" << r.err;
      if (found != std::string::npos) at = found;
    }
  }
  EXPECT_TRUE(isEmptyDir(cwd.path())) << "a help request created files";
}

TEST(CliTest, FlagErrorsEndWithStatus2AndTheFlagList) {
  ScratchDir cwd;
  const Args cases[] = {
      {"-bogus"},
      {"-addr", spareAddr(), "--bogus=1"},
      {"-addr"},                                    // value missing
      {"-no-discovery=maybe", "-addr", spareAddr()},  // not a boolean
      {"---data", "x"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(argsText(args));
    RunResult r = runToCompletion(args, cwd.path(), std::chrono::seconds(5));
    EXPECT_EQ(r.status, 2) << r.startError << r.err;
    EXPECT_NE(r.err.find("-no-discovery"), std::string::npos) << "no flag list:\n" << r.err;
    EXPECT_EQ(r.err.find("ostrevaine-server [flags]"), std::string::npos);
  }
  EXPECT_TRUE(isEmptyDir(cwd.path())) << "a flag error created files";
}

// The service commands on a machine where they cannot act: without systemd running
// every command asks to run elevated; with it, commands other than install meet no
// installed service. Install is run only where no service manager could take it.
TEST(CliTest, ServiceCommandsReportWhyTheyCannotAct) {
  if (std::filesystem::exists("/etc/systemd/system/ostrevaine.service"))
    GTEST_SKIP() << "the service is installed on this machine";
  const bool systemd = std::filesystem::exists("/run/systemd/system");
  ScratchDir cwd;
  std::vector<Args> cases = {{"uninstall"}, {"start"}, {"stop", "more", "words"}};
  if (!systemd) cases.push_back({"install", "-data", "x", "-addr", spareAddr()});
  for (const auto& args : cases) {
    SCOPED_TRACE(argsText(args));
    RunResult r = runToCompletion(args, cwd.path(), std::chrono::seconds(5));
    EXPECT_EQ(r.status, 1) << r.startError;
    const std::string prefix = "ostrevaine-server: " + args[0] + ": ";
    const std::string why = systemd ? "service \"Ostrevaine\" is not installed\n"
                                    : "connect to service manager (run elevated): systemd is not running on this machine\n";
    EXPECT_EQ(r.err, prefix + why);
    EXPECT_EQ(r.out, "");
  }
  // A bad flag ends install before any service manager is asked.
  RunResult bad = runToCompletion({"install", "-port", "1"}, cwd.path(), std::chrono::seconds(5));
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("Usage of install:"), std::string::npos) << bad.err;
  EXPECT_TRUE(isEmptyDir(cwd.path()));
}

// A word that only differs from a command in letter case is no command: flag parsing
// stops there and the server runs with every default, flags after the word ignored.
TEST(CliTest, CommandWordsAreCaseSensitive) {
  if (acceptsConnections(8967)) GTEST_SKIP() << "the default port 8967 is taken on this machine";
  for (const Args& args : {Args{"HELP"}, Args{"Install", "-data", "elsewhere", "-addr", spareAddr()}}) {
    SCOPED_TRACE(argsText(args));
    ServerProcess s;
    ASSERT_TRUE(s.launch(args, 8967));
    ASSERT_TRUE(s.waitListening());
    EXPECT_TRUE(std::filesystem::exists(s.dir() + "/data/cert.pem"));
    EXPECT_FALSE(std::filesystem::exists(s.dir() + "/elsewhere"));
    EXPECT_NE(s.log().find("web console: https://localhost:8967"), std::string::npos) << s.log();
    EXPECT_EQ(get(s.baseURL() + "/api/v1/ping").status, 200);
    s.stop();
  }
}

}  // namespace
}  // namespace tarrow::testing
