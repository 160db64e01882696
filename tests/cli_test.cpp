/*
 * Tests the command-line front end. It covers the exact usage text and the choice of action from
 * the first argument. It also covers taking the port from a listen address and the console URLs
 * printed at start-up. Flag parsing into `runOptions` is tested with its help and error statuses,
 * along with `fatalf` and the default server name. `parseRunFlagsTo` returns either the options or
 * an exit status, writing its output to the given stream; `parseRunFlags` exits the process with
 * that status.
 */
#include "main/cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "support/usage_text.h"

namespace tarrow::cli {
namespace {

using Args = std::vector<std::string>;

TEST(CliTest, UsageTextIsExact) {
  // The usage text must match the stored text byte for byte.
  EXPECT_EQ(usageText(), tarrow::testing::kUsageText);
}

TEST(CliTest, DispatchWord) {
  // Only the first argument after the program counts, as an exact lowercase word. "-h", "help" and
  // "--help" ask for usage, while the four service words mean service control whatever follows.
  // Anything else, including no argument, an empty one or a word after a flag, means run.
  const std::pair<Args, Dispatch> cases[] = {
      {{}, Dispatch::run},
      {{"prog"}, Dispatch::run},
      {{"prog", "-h"}, Dispatch::usage},
      {{"prog", "help"}, Dispatch::usage},
      {{"prog", "--help"}, Dispatch::usage},
      {{"prog", "-help"}, Dispatch::run},  // left to the flag parser
      {{"prog", "--h"}, Dispatch::run},
      {{"prog", "HELP"}, Dispatch::run},
      {{"prog", "install", "-data", "x"}, Dispatch::serviceControl},
      {{"prog", "uninstall"}, Dispatch::serviceControl},
      {{"prog", "start"}, Dispatch::serviceControl},
      {{"prog", "stop", "extra"}, Dispatch::serviceControl},
      {{"prog", "Install"}, Dispatch::run},
      {{"prog", "-data", "install"}, Dispatch::run},
      {{"prog", ""}, Dispatch::run},
  };
  for (const auto& [args, want] : cases)
    EXPECT_EQ(dispatchWord(args), want) << ::testing::PrintToString(args);
}

TEST(CliTest, ApiPort) {
  // Any address that is not well formed gives the default 8967. A host containing colons must be
  // bracketed, and the port must be 0–65535 in plain digits, with no sign or blanks. Leading zeros
  // are accepted, so ":08080" gives 8080. An overlong number such as ":99999999999999999999" falls
  // back to 8967.
  const std::pair<const char*, int> cases[] = {
      {":8967", 8967},
      {"0.0.0.0:9443", 9443},
      {"127.0.0.1:9000", 9000},
      {"[::]:443", 443},
      {"[fe80::1%eth0]:8443", 8443},
      {"localhost:0", 0},
      {":65535", 65535},
      {":08080", 8080},
      {"9443", 8967},          // no colon
      {"", 8967},
      {":https", 8967},        // not a number
      {"0.0.0.0:", 8967},      // empty port
      {"::1:443", 8967},       // an IPv6 host needs brackets
      {"a:b:c", 8967},
      {"[::1]", 8967},         // missing port
      {"[::1]443", 8967},
      {"[::1]x:443", 8967},
      {"[::1]:44:3", 8967},
      {"[::1:443", 8967},      // missing ']'
      {"a]:443", 8967},        // stray bracket
      {"[a]]:443", 8967},
      {"a[:443", 8967},
      {":+443", 8967},         // digits only
      {":-1", 8967},
      {": 443", 8967},
      {":443 ", 8967},
      {":65536", 8967},        // no port that large
      {":99999999999999999999", 8967},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(apiPort(addr), want) << '"' << addr << '"';
}

// The start-up line names the address the server answers on: the host of -addr, or
// every local address when it listens on all of them.
TEST(CliTest, ConsoleURLs) {
  const std::vector<std::string> ips{"192.0.2.7", "2001:db8::5"};
  // The wildcard listing puts localhost first, then each given address in order, with IPv6 in
  // brackets.
  const std::vector<std::string> all{"https://localhost:9443", "https://192.0.2.7:9443", "https://[2001:db8::5]:9443"};
  struct Case {
    const char* addr;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      {"127.0.0.1:9443", {"https://127.0.0.1:9443"}},
      {"tarrow.example:9443", {"https://tarrow.example:9443"}},
      {"[::1]:9443", {"https://[::1]:9443"}},
      {":9443", all},
      {"0.0.0.0:9443", all},
      {"[::]:9443", all},
      {"", {"https://localhost:8967", "https://192.0.2.7:8967", "https://[2001:db8::5]:8967"}},
  };
  for (const auto& c : cases) EXPECT_EQ(consoleURLs(c.addr, ips), c.want) << '"' << c.addr << '"';
}

TEST(CliTest, RunFlagsDefaults) {
  std::ostringstream err;
  // With no arguments, every field takes its default and nothing is written to `err`.
  auto r = parseRunFlagsTo("run", {}, err);
  ASSERT_TRUE(std::holds_alternative<runOptions>(r)) << err.str();
  const runOptions& o = std::get<runOptions>(r);
  EXPECT_EQ(o.cfg.DataDir, "data");
  EXPECT_EQ(o.cfg.StoreDir, "");
  EXPECT_EQ(o.cfg.Name, defaultName());
  EXPECT_EQ(o.cfg.Version, "1.0.0-rc2");
  EXPECT_EQ(o.addr, ":8967");
  EXPECT_FALSE(o.noDiscovery);
  EXPECT_EQ(err.str(), "");
}

TEST(CliTest, RunFlagsSetEveryField) {
  std::ostringstream err;
  // Both the "-flag value" and "--flag=value" forms are accepted, and backslashes in the store
  // path are kept as given. Parsing stops at "ignored", so the later "-data x" does not override
  // "/srv/d".
  auto r = parseRunFlagsTo("run",
                           {"-data", "/srv/d", "--store=\\\\nas\\images", "-addr", "127.0.0.1:9000",
                            "-name=Lab", "-no-discovery", "ignored", "-data", "x"},
                           err);
  ASSERT_TRUE(std::holds_alternative<runOptions>(r)) << err.str();
  const runOptions& o = std::get<runOptions>(r);
  EXPECT_EQ(o.cfg.DataDir, "/srv/d");
  EXPECT_EQ(o.cfg.StoreDir, "\\\\nas\\images");
  EXPECT_EQ(o.cfg.Name, "Lab");
  EXPECT_EQ(o.cfg.Version, kVersion);
  EXPECT_EQ(o.addr, "127.0.0.1:9000");
  EXPECT_TRUE(o.noDiscovery);
}

TEST(CliTest, RunFlagsStopAtFirstWord) {
  // "HELP" is no command: the parser stops there and the defaults stay.
  for (const Args& args : {Args{"foo", "-data", "x"}, Args{"HELP", "-data", "x"}}) {
    std::ostringstream err;
    auto r = parseRunFlagsTo("run", args, err);
    ASSERT_TRUE(std::holds_alternative<runOptions>(r));
    EXPECT_EQ(std::get<runOptions>(r).cfg.DataDir, "data");
  }
}

TEST(CliTest, RunFlagsHelpListsEveryFlag) {
  std::ostringstream err;
  // Asking for help gives status 0. The listing starts "Usage of <name>:" with the name passed in,
  // here "install". Each flag shows its type, with bool flags shown as "(bool)". A description
  // gains "(default ...)" only when its default is non-empty, as `-store` and `-name` show.
  auto r = parseRunFlagsTo("install", {"-help"}, err);
  ASSERT_TRUE(std::holds_alternative<int>(r));
  EXPECT_EQ(std::get<int>(r), 0);
  const std::string list = err.str();
  EXPECT_EQ(list.rfind("Usage of install:\n", 0), 0u) << list;
  for (const char* text : {
           "-data string",
           "server state directory (config, credentials, certificate, default image store) "
           "(default \"data\")",
           "-store string",
           "image store directory \xE2\x80\x94 local path or UNC share (overrides the saved setting)\n",
           "-addr string",
           "HTTPS listen address for the API and web console (default \":8967\")",
           "-name string",
           "server name shown to clients",
           "-no-discovery (bool)",
           "disable the UDP LAN discovery responder\n",
       })
    EXPECT_NE(list.find(text), std::string::npos) << text << "\n" << list;
  // Definition order.
  EXPECT_LT(list.find("-data"), list.find("-store"));
  EXPECT_LT(list.find("-store"), list.find("-addr"));
  EXPECT_LT(list.find("-addr"), list.find("-name"));
  EXPECT_LT(list.find("-name"), list.find("-no-discovery"));
}

TEST(CliTest, RunFlagsErrorsAskForStatus2) {
  // An unknown flag, a flag missing its value and a bool given a non-bool value each yield status
  // 2 with the usage printed.
  for (const Args& args : {Args{"-port", "1"}, Args{"-addr"}, Args{"-no-discovery=maybe"}}) {
    std::ostringstream err;
    auto r = parseRunFlagsTo("run", args, err);
    ASSERT_TRUE(std::holds_alternative<int>(r)) << ::testing::PrintToString(args);
    EXPECT_EQ(std::get<int>(r), 2);
    EXPECT_NE(err.str().find("Usage of run:\n"), std::string::npos);
  }
}

TEST(CliDeathTest, ParseRunFlagsExits) {
  // `parseRunFlags` exits instead of returning: status 0 for help, and status 2 with the flag
  // error on stderr, which `EXPECT_EXIT` matches.
  EXPECT_EXIT(parseRunFlags("run", {"-h"}), ::testing::ExitedWithCode(0), "Usage of run:");
  EXPECT_EXIT(parseRunFlags("run", {"-bogus"}), ::testing::ExitedWithCode(2),
              "flag provided but not defined: -bogus");
}

TEST(CliDeathTest, FatalfPrefixesAndExits1) {
  // The arguments fill the "{}" placeholders in order. The regex is anchored, so stderr must hold
  // exactly the prefixed line and its newline; the exit status is 1.
  EXPECT_EXIT(fatalf("cannot {} service: {}", "stop", 5), ::testing::ExitedWithCode(1),
              "^ostrevaine-server: cannot stop service: 5\n$");
}

TEST(CliTest, DefaultNameIsTheHostName) {
  // One byte is held back for the terminator; an empty host name must yield "tarrow".
  char buf[256] = {};
  ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(defaultName(), buf[0] ? std::string(buf) : "tarrow");
}

}  // namespace
}  // namespace tarrow::cli
