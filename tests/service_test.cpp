/*
 * Tests for installing and controlling the server as a systemd service without touching the real
 * system. The fixture points newSystemdManager at a scratch unit directory and replaces systemctl
 * with a recorder that logs every argument list and answers from the failing_ table. Each test
 * runs from a scratch working directory, so relative -data and -store paths resolve there. The
 * checks cover the unit file's exact text, the order of systemctl calls, escaping of words for
 * ExecStart, refusal of a second install and the message when the manager cannot be reached. They
 * also cover undoing a failed enable and the stop and uninstall sequences.
 */
#include "main/service.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/service_systemd.h"
#include "support/server_process.h"

namespace tarrow::cli {
namespace {

using tarrow::testing::readWholeFile;
using tarrow::testing::ScratchDir;
using Args = std::vector<std::string>;

// systemd in a scratch unit directory, with systemctl calls recorded and answered from
// a table (exit status 0 unless told otherwise).
class ServiceTest : public ::testing::Test {
 protected:
  // Creates the system subfolder that unitDir names, then switches to the scratch working
  // directory. TearDown switches back, so later tests do not run from a directory that has been
  // removed.
  void SetUp() override {
    std::filesystem::create_directory(units_ / "system");
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(work_.path());
  }
  void TearDown() override { std::filesystem::current_path(oldCwd_); }

  ConnectFn connect() {
    return [this]() -> Result<std::unique_ptr<ServiceManager>> {
      // The key into failing_ is the argument list joined with single spaces, matching how the
      // tests write the keys. A matching entry supplies the exit code and output that systemctl
      // would have given.
      return newSystemdManager(unitDir(), [this](const Args& args) -> Result<ProcessResult> {
        calls_.push_back(args);
        ProcessResult r;
        std::string key;
        for (const auto& a : args) key += (key.empty() ? "" : " ") + a;
        if (auto it = failing_.find(key); it != failing_.end()) {
          r.exitCode = it->second.first;
          r.output = it->second.second;
        }
        return r;
      });
    };
  }
  std::string unitDir() const { return units_ / "system"; }
  std::string unitFile() const { return unitDir() + "/ostrevaine.service"; }
  std::string cwd() const { return std::filesystem::current_path().string(); }
  // The running test binary's own path, which the tests expect installService to register as the
  // program in ExecStart.
  static std::string program() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

  // The ExecStart line of the unit file.
  std::string execStart() const {
    std::string text = readWholeFile(unitFile());
    size_t at = text.find("\nExecStart=");
    if (at == std::string::npos) return "";
    // 11 is the length of "\nExecStart=", so the substring starts at the command and ends at the
    // next newline.
    at += 11;
    return text.substr(at, text.find('\n', at) - at);
  }

  ScratchDir units_, work_;
  std::filesystem::path oldCwd_;
  std::vector<Args> calls_;
  std::map<std::string, std::pair<int, std::string>> failing_;  // "args" -> status, output
};

TEST_F(ServiceTest, InstallWritesTheUnitAndEnablesAndStartsIt) {
  ASSERT_FALSE(installService({}, connect()));
  EXPECT_EQ(readWholeFile(unitFile()),
            "# Ostrevaine central image server (capture, store, and deploy Windows images).\n"
            "[Unit]\n"
            "Description=Ostrevaine Tarrow\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=" + systemdWord(program()) + " -data " + cwd() + "/data -addr :8967 -name " +
            systemdWord(defaultName()) + "\n"
            "Restart=no\n"
            "LimitNOFILE=65536\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // Install calls daemon-reload, then enable, then start. The unit is written without leaving a
  // temporary file beside it.
  EXPECT_EQ(calls_, (std::vector<Args>{{"daemon-reload"}, {"enable", "ostrevaine.service"},
                                       {"start", "ostrevaine.service"}}));
  EXPECT_FALSE(std::filesystem::exists(unitFile() + ".tmp"));
}

// Relative directories become absolute against the working directory; -store and
// -no-discovery are carried only when given; every word is escaped for systemd.
TEST_F(ServiceTest, InstallRegistersAbsoluteDirectoriesAndTheGivenFlags) {
  ASSERT_FALSE(installService({"-data", "state/../srv data", "-store=images/", "-addr", "127.0.0.1:9443",
                               "-name", "Lab 5% $HOME \"x\"", "-no-discovery"},
                              connect()));
  // "state/../srv data" resolves to cwd + "/srv data" and is quoted because of its space.
  // "-store=images/" loses its trailing slash and is placed after -name. In the name, % and $ are
  // doubled and quotes are backslash-escaped inside a quoted word.
  EXPECT_EQ(execStart(), systemdWord(program()) + " -data \"" + cwd() + "/srv data\" -addr 127.0.0.1:9443" +
                             " -name \"Lab 5%% $$HOME \\\"x\\\"\" -store " + cwd() + "/images -no-discovery");
}

TEST_F(ServiceTest, SystemdWordEscapesWhatSystemdWouldExpand) {
  // Words without special characters pass bare, while empty words and words with spaces or ';' get
  // quoted. Inside quotes, backslash and double quote are escaped and % and $ are doubled. A
  // newline becomes \n and other control bytes become \x with two hex digits. Non-ASCII letters
  // also cause quoting.
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/tarrow/ostrevaine-server", "/opt/tarrow/ostrevaine-server"},
      {"-addr", "-addr"},
      {":8967", ":8967"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a;b", "\"a;b\""},
      {";", "\";\""},
      {"C:\\images", "\"C:\\\\images\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"100%", "\"100%%\""},
      {"$HOME", "\"$$HOME\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"bell\a", "\"bell\\x07\""},
      {"Büro", "\"Büro\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(systemdWord(in), want) << in;
}

TEST_F(ServiceTest, ASecondInstallChangesNothing) {
  // An existing unit file alone marks the service as installed. The install fails before writing
  // anything or calling systemctl.
  std::ofstream(unitFile()) << "existing unit\n";
  Error e = installService({"-data", "other"}, connect());
  EXPECT_EQ(e.message(), "service \"Ostrevaine\" is already installed");
  EXPECT_EQ(readWholeFile(unitFile()), "existing unit\n");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ServiceTest, ConnectFailureAsksToRunElevated) {
  // Install, uninstall, start and stop all wrap a connect error with the same run-elevated prefix.
  ConnectFn refused = []() -> Result<std::unique_ptr<ServiceManager>> {
    return Error::make("access /etc/systemd/system: Permission denied");
  };
  const std::string want = "connect to service manager (run elevated): access /etc/systemd/system: Permission denied";
  EXPECT_EQ(installService({}, refused).message(), want);
  EXPECT_EQ(uninstallService(refused).message(), want);
  EXPECT_EQ(controlService("start", refused).message(), want);
  EXPECT_EQ(controlService("stop", refused).message(), want);
}

// A unit systemd did not take is removed again, so a retry does not meet a half-made
// service; a failed start leaves the service installed and reports the start's error.
TEST_F(ServiceTest, FailedRegistrationIsUndoneFailedStartIsNot) {
  // A failed enable removes the unit again and reloads systemd, so the last call is daemon-reload.
  // The error keeps the command, the exit status and the output with its trailing newline trimmed.
  failing_["enable ostrevaine.service"] = {1, "Failed to enable unit: boom\n"};
  Error e = installService({}, connect());
  EXPECT_EQ(e.message(), "systemctl enable ostrevaine.service: exit status 1: Failed to enable unit: boom");
  EXPECT_FALSE(std::filesystem::exists(unitFile()));
  EXPECT_EQ(calls_.back(), Args{"daemon-reload"});

  failing_.clear();
  failing_["start ostrevaine.service"] = {1, "Job for ostrevaine.service failed.\n"};
  e = installService({}, connect());
  EXPECT_EQ(e.message(), "systemctl start ostrevaine.service: exit status 1: Job for ostrevaine.service failed.");
  EXPECT_TRUE(std::filesystem::exists(unitFile()));
}

TEST_F(ServiceTest, CommandsOnAMissingServiceSayItIsNotInstalled) {
  const std::string want = "service \"Ostrevaine\" is not installed";
  EXPECT_EQ(uninstallService(connect()).message(), want);
  EXPECT_EQ(controlService("start", connect()).message(), want);
  EXPECT_EQ(controlService("stop", connect()).message(), want);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ServiceTest, StartAndStopGoThroughSystemctl) {
  // Start is a plain start. Stop first asks is-active, then stops with --no-block.
  std::ofstream(unitFile()) << "unit\n";
  ASSERT_FALSE(controlService("start", connect()));
  ASSERT_FALSE(controlService("stop", connect()));
  EXPECT_EQ(calls_, (std::vector<Args>{{"start", "ostrevaine.service"},
                                       {"is-active", "--quiet", "ostrevaine.service"},
                                       {"stop", "--no-block", "ostrevaine.service"}}));

  // Stopping a service that is not running is an error, as the stop control is.
  calls_.clear();
  // When is-active exits with status 3, stop reports the service as not started, and is-active is
  // the only call made.
  failing_["is-active --quiet ostrevaine.service"] = {3, ""};
  EXPECT_EQ(controlService("stop", connect()).message(), "the service has not been started");
  EXPECT_EQ(calls_.size(), 1u);
}

// Uninstall sends the stop without waiting, whether or not the service runs, and
// removes the unit.
TEST_F(ServiceTest, UninstallStopsAndRemoves) {
  // Status 0 stands for running and 3 for not running. A stop is expected only in the running
  // case, and both cases end with disable and daemon-reload.
  for (int activeStatus : {0, 3}) {
    SCOPED_TRACE(activeStatus);
    calls_.clear();
    failing_.clear();
    if (activeStatus) failing_["is-active --quiet ostrevaine.service"] = {activeStatus, ""};
    std::ofstream(unitFile()) << "unit\n";
    ASSERT_FALSE(uninstallService(connect()));
    EXPECT_FALSE(std::filesystem::exists(unitFile()));
    std::vector<Args> want{{"is-active", "--quiet", "ostrevaine.service"}};
    if (!activeStatus) want.push_back({"stop", "--no-block", "ostrevaine.service"});
    want.push_back({"disable", "ostrevaine.service"});
    want.push_back({"daemon-reload"});
    EXPECT_EQ(calls_, want);
  }
}

}  // namespace
}  // namespace tarrow::cli
