// A small command-line flag parser for the program's run flags.
//
// A flag is written with one or two leading dashes ("-data x", "--data=x"). A text
// flag takes its value after "=" or as the next argument; a boolean flag takes no
// separate value but accepts "=true", "=0", "=F" and the like. Parsing stops at the
// first word that is not a flag (a lone "-" is not a flag; "--" ends the flags and is
// consumed); the words from there on are left unparsed.
//
// An undefined flag, a missing or unparsable value or a malformed flag writes one
// error line and the flag list to the error stream, and the outcome asks for exit
// status 2. "-h" or "-help" (with one or two dashes, when no flag of that name is
// defined) writes the flag list and asks for exit status 0. The parser never exits.
//
// Thread-safety: a FlagSet is used by one thread; the targets are written by parse.
#pragma once

#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace tarrow::cli {

struct ParseOutcome {
  enum class Kind { ok, help, error };
  Kind kind = Kind::ok;
  // For ok: the words after the flags, unparsed.
  std::vector<std::string> remaining;

  // The process exit status the outcome asks for: 0 for help, 2 for an error
  // (0 for ok, where nothing asks to exit).
  int exitStatus() const { return kind == Kind::error ? 2 : 0; }
};

class FlagSet {
 public:
  // `name` appears only in the flag list's header ("Usage of <name>:").
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Defines a flag and stores its default in *target at once; parse overwrites it
  // when the flag is given. REQUIRES: `name` is not yet defined; target outlives
  // this set. A second definition of a name throws std::logic_error.
  void defineString(const std::string& name, const std::string& def, const std::string& help,
                    std::string* target);
  void defineBool(const std::string& name, bool def, const std::string& help, bool* target);

  // Parses the arguments (the program name not included). Errors and help go to `err`.
  ParseOutcome parse(const std::vector<std::string>& args, std::ostream& err);

  // Writes the flag list: a header naming the set, then each flag in definition order
  // with its kind, help text and its default when that is not empty or false.
  void printDefaults(std::ostream& out) const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::variant<std::string*, bool*> target;
    std::string defText;  // the default as shown in the list; empty: not shown
  };

  Flag* find(const std::string& name);
  void define(Flag f);
  ParseOutcome fail(std::ostream& err, const std::string& line) const;

  std::string name_;
  std::vector<Flag> flags_;
};

}  // namespace tarrow::cli
