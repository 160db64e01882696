/*
 * Registers flags with their targets and defaults, then walks an argument list writing values
 * straight into those targets. Each define writes the default at once and records a display form
 * of it; parse looks flags up by name, and every failure path goes through fail, which prints one
 * line and then the same list printDefaults writes.
 */
#include "main/flags.h"

#include <cstdio>
#include <stdexcept>

namespace tarrow::cli {

namespace {

// The text in double quotes, with backslashes, quotes and control characters escaped,
// so that an empty or blank value stays visible in a message.
std::string quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes and DEL are written as a backslash, 'x' and two hex digits.
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

bool parseBoolText(const std::string& text, bool* value) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  // Only these exact spellings count; "yes" or "TRUE " is rejected as invalid.
  for (const char* t : kTrue)
    if (text == t) return *value = true, true;
  for (const char* f : kFalse)
    if (text == f) return *value = false, true;
  return false;
}

}  // namespace

void FlagSet::define(Flag f) {
  if (find(f.name)) throw std::logic_error("flag redefined: " + f.name);
  flags_.push_back(std::move(f));
}

void FlagSet::defineString(const std::string& name, const std::string& def,
                           const std::string& help, std::string* target) {
  *target = def;
  // An empty default is left out of the flag list; a non-empty one is shown quoted.
  define(Flag{name, help, target, def.empty() ? "" : quote(def)});
}

void FlagSet::defineBool(const std::string& name, bool def, const std::string& help,
                         bool* target) {
  *target = def;
  // A false default, like an empty one, is left out of the list.
  define(Flag{name, help, target, def ? "true" : ""});
}

FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (Flag& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

ParseOutcome FlagSet::fail(std::ostream& err, const std::string& line) const {
  err << line << "\n";
  printDefaults(err);
  return ParseOutcome{ParseOutcome::Kind::error, {}};
}

ParseOutcome FlagSet::parse(const std::vector<std::string>& args, std::ostream& err) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a word, or a lone "-"
    // "--data=x" and "-data=x" are read the same way: both yield name "data" and value "x".
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg.size() == 2 && dashes == 2) {  // "--" ends the flags
      ++i;
      break;
    }
    std::string body = arg.substr(dashes);
    // Rejects "---x", "-=x" and "--=x".
    if (body.empty() || body[0] == '-' || body[0] == '=')
      return fail(err, "bad flag syntax: " + arg);
    ++i;

    size_t eq = body.find('=');
    bool hasValue = eq != std::string::npos;
    std::string name = body.substr(0, eq);
    std::string value = hasValue ? body.substr(eq + 1) : "";

    Flag* f = find(name);
    if (!f) {
      // "-h" and "-help" mean help only because lookup failed first, so a defined flag of either
      // name wins.
      if (name == "h" || name == "help") {
        printDefaults(err);
        return ParseOutcome{ParseOutcome::Kind::help, {}};
      }
      return fail(err, "flag provided but not defined: -" + name);
    }
    if (bool* const* b = std::get_if<bool*>(&f->target)) {
      // A boolean never takes the next argument: "-no-discovery false" sets true and stops parsing
      // at the word "false".
      if (!hasValue)
        **b = true;
      else if (!parseBoolText(value, *b))
        return fail(err, "invalid boolean value " + quote(value) + " for -" + name);
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return fail(err, "flag needs an argument: -" + name);
      value = args[i++];  // taken as it is, even when it begins with a dash
    }
    *std::get<std::string*>(f->target) = value;
  }
  // remaining starts at i, which is already past "--" when that ended the flags.
  return ParseOutcome{ParseOutcome::Kind::ok, {args.begin() + i, args.end()}};
}

void FlagSet::printDefaults(std::ostream& out) const {
  out << (name_.empty() ? std::string("Usage:") : "Usage of " + name_ + ":") << "\n";
  for (const Flag& f : flags_) {
    bool isBool = std::holds_alternative<bool*>(f.target);
    out << "  -" << f.name << (isBool ? " (bool)" : " string") << "\n";
    out << "      " << f.help;
    if (!f.defText.empty()) out << " (default " << f.defText << ")";
    out << "\n";
  }
}

}  // namespace tarrow::cli
