/*
 * Helpers for child processes: the status text of a finished run, quoting of Windows command
 * lines, and runProgram. runProgram resolves a tool with findProgram and starts it through
 * runProcess.
 */
#include "util/process.h"

namespace tarrow {

std::string ProcessResult::statusText() const {
  if (signal != 0) return "signal " + std::to_string(signal);
  return "exit status " + std::to_string(exitCode);
}

std::string windowsCommandLine(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const std::string& arg : argv) {
    if (&arg != &argv.front()) cmd += ' ';
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      cmd += arg;
      continue;
    }
    // Quoted; backslashes are doubled only where a quote follows them.
    cmd += '"';
    size_t slashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++slashes;
        continue;
      }
      // A quote takes its preceding backslashes doubled plus one more to escape it: a\"b becomes
      // a\\\"b inside the quotes.
      cmd.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
      slashes = 0;
      cmd += c;
    }
    cmd.append(slashes * 2, '\\');
    cmd += '"';
  }
  return cmd;
}

Result<ProcessResult> runProgram(const std::string& name, const std::vector<std::string>& args) {
  Result<std::string> path = findProgram(name);
  if (!path) return path.error();
  std::vector<std::string> argv{*path};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv);
}

}  // namespace tarrow
