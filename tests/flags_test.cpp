/*
 * Exercises FlagSet, the command-line parser for a named set of string and boolean flags. Flags
 * take one or two leading dashes and either "=value" or, for strings, the next word. Parsing stops
 * at the first word that is not a flag, and a lone "--" is consumed as it stops. Errors and help
 * print the flag list to the given stream, with exit statuses 2 and 0. printDefaults lists flags
 * in definition order.
 */
#include "main/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tarrow::cli {
namespace {

using Kind = ParseOutcome::Kind;
using Args = std::vector<std::string>;

// A set with one text flag and one boolean flag, as the run flags use them.
struct Fixture {
  // Each case builds a fresh Fixture, so no value from one case carries into the next.
  std::string data;
  bool quiet = true;  // a true default, so that "=false" is seen to change it
  FlagSet fs{"run"};
  std::ostringstream err;
  Fixture() {
    fs.defineString("data", "data", "state directory", &data);
    fs.defineBool("quiet", true, "say less", &quiet);
  }
};

struct OkCase {
  Args args;
  std::string data;
  bool quiet;
  Args remaining;
};

TEST(FlagSetTest, ParsesTable) {
  // "-quiet" alone sets true, which only the rows that first set it false can show. Booleans
  // accept 1, 0, t, f, T, F and true or false in lower, upper or title case. A lone "-" is a word
  // and stops parsing.
  const OkCase cases[] = {
      {{}, "data", true, {}},
      {{"-data", "x"}, "x", true, {}},
      {{"--data", "x"}, "x", true, {}},
      {{"-data=x"}, "x", true, {}},
      {{"--data=x=y"}, "x=y", true, {}},
      {{"-data="}, "", true, {}},
      {{"-data", "-quiet=0"}, "-quiet=0", true, {}},  // a value may begin with '-'
      {{"-data", "a", "-data", "b"}, "b", true, {}},  // the last one wins
      {{"-quiet"}, "data", true, {}},
      {{"-quiet=false"}, "data", false, {}},
      {{"--quiet=0"}, "data", false, {}},
      {{"-quiet=f"}, "data", false, {}},
      {{"-quiet=F"}, "data", false, {}},
      {{"-quiet=FALSE"}, "data", false, {}},
      {{"-quiet=False"}, "data", false, {}},
      {{"-quiet=0", "-quiet=True"}, "data", true, {}},
      {{"-quiet=0", "-quiet=T"}, "data", true, {}},
      {{"-quiet=0", "-quiet=t"}, "data", true, {}},
      {{"-quiet=0", "-quiet=TRUE"}, "data", true, {}},
      {{"-quiet=0", "-quiet=1"}, "data", true, {}},
      // A boolean takes no separate value: "false" is a word and stops parsing.
      {{"-quiet=0", "-quiet", "false"}, "data", true, {"false"}},
      // Parsing stops at the first word that is not a flag.
      {{"foo", "-data", "x"}, "data", true, {"foo", "-data", "x"}},
      {{"-data", "x", "foo", "-quiet=0"}, "x", true, {"foo", "-quiet=0"}},
      {{"-", "-data", "x"}, "data", true, {"-", "-data", "x"}},
      {{"--", "-data", "x"}, "data", true, {"-data", "x"}},
      {{"-data", "x", "--"}, "x", true, {}},
      {{"-data", "--"}, "--", true, {}},  // a value, not the end mark
  };
  for (const OkCase& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    Fixture f;
    ParseOutcome out = f.fs.parse(c.args, f.err);
    ASSERT_EQ(out.kind, Kind::ok) << label << "\n" << f.err.str();
    EXPECT_EQ(f.data, c.data) << label;
    EXPECT_EQ(f.quiet, c.quiet) << label;
    EXPECT_EQ(out.remaining, c.remaining) << label;
    // A successful parse writes nothing to the error stream.
    EXPECT_EQ(f.err.str(), "") << label;
  }
}

TEST(FlagSetTest, ErrorsAndHelpWriteTheListAndAskForAnExit) {
  const std::pair<Args, Kind> cases[] = {
      {{"-nope"}, Kind::error},
      {{"-data"}, Kind::error},
      {{"-quiet=yes"}, Kind::error},
      {{"-quiet="}, Kind::error},
      {{"-Data", "x"}, Kind::error},  // names are case-sensitive
      {{"---data", "x"}, Kind::error},
      {{"-=x"}, Kind::error},
      {{"-data", "x", "-nope", "foo"}, Kind::error},
      {{"-h"}, Kind::help},
      {{"-help"}, Kind::help},
      {{"--h"}, Kind::help},
      {{"--help"}, Kind::help},
      {{"-data", "x", "-help", "-nope"}, Kind::help},
  };
  for (const auto& [args, kind] : cases) {
    std::string label = ::testing::PrintToString(args);
    Fixture f;
    ParseOutcome out = f.fs.parse(args, f.err);
    ASSERT_EQ(out.kind, kind) << label << "\n" << f.err.str();
    // exitStatus gives 0 for help and 2 for an error.
    EXPECT_EQ(out.exitStatus(), kind == Kind::help ? 0 : 2) << label;
    const std::string text = f.err.str();
    size_t header = text.find("Usage of run:\n");
    ASSERT_NE(header, std::string::npos) << label;
    // Help is the list alone; an error has one line before it.
    EXPECT_EQ(header == 0, kind == Kind::help) << label << "\n" << text;
    EXPECT_NE(text.find("  -quiet (bool)\n"), std::string::npos) << label;
  }
}

TEST(FlagSetTest, ErrorLineNamesTheProblemBeforeTheList) {
  const std::pair<Args, std::string> cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope\nUsage of run:\n"},
      {{"--data"}, "flag needs an argument: -data\nUsage of run:\n"},
      {{"-quiet=yes"}, "invalid boolean value \"yes\" for -quiet\nUsage of run:\n"},
      {{"---x"}, "bad flag syntax: ---x\nUsage of run:\n"},
  };
  for (const auto& [args, prefix] : cases) {
    Fixture f;
    f.fs.parse(args, f.err);
    EXPECT_EQ(f.err.str().substr(0, prefix.size()), prefix);
  }
}

TEST(FlagSetTest, FlagListShowsKindsHelpAndDefaultsInDefinitionOrder) {
  std::string s, empty;
  bool on = false, off = false;
  FlagSet fs("install");
  // In the list, a string's default is shown quoted, with quotes and backslashes escaped. An empty
  // string default and a false boolean show no default, and help text is passed through byte for
  // byte.
  fs.defineString("zeta", "a \"b\"\\c", "zeta help — with a dash", &s);
  fs.defineString("alpha", "", "alpha help", &empty);
  fs.defineBool("on", true, "on help", &on);
  fs.defineBool("off", false, "off help", &off);
  EXPECT_EQ(s, "a \"b\"\\c");  // defaults are stored at definition
  EXPECT_TRUE(on);

  std::ostringstream out;
  fs.printDefaults(out);
  EXPECT_EQ(out.str(),
            "Usage of install:\n"
            "  -zeta string\n"
            "      zeta help \xE2\x80\x94 with a dash (default \"a \\\"b\\\"\\\\c\")\n"
            "  -alpha string\n"
            "      alpha help\n"
            "  -on (bool)\n"
            "      on help (default true)\n"
            "  -off (bool)\n"
            "      off help\n");
}

TEST(FlagSetTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  bool h = false;
  std::string help;
  FlagSet fs("run");
  // Once the caller defines "h" and "help", they parse as ordinary flags, and no help is printed.
  fs.defineBool("h", false, "", &h);
  fs.defineString("help", "", "", &help);
  std::ostringstream err;
  ParseOutcome out = fs.parse({"-h", "--help", "me"}, err);
  EXPECT_EQ(out.kind, Kind::ok);
  EXPECT_TRUE(h);
  EXPECT_EQ(help, "me");
  EXPECT_EQ(err.str(), "");
}

TEST(FlagSetTest, RedefinitionIsRejected) {
  std::string a, b;
  FlagSet fs("run");
  fs.defineString("data", "", "", &a);
  // Defining a name a second time throws std::logic_error.
  EXPECT_THROW(fs.defineString("data", "", "", &b), std::logic_error);
}

}  // namespace
}  // namespace tarrow::cli
