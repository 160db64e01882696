#include "util/process.h"

namespace tarrow {

std::string ProcessResult::statusText() const {
  if (signal != 0) return "signal " + std::to_string(signal);
  return "exit status " + std::to_string(exitCode);
}

Result<ProcessResult> runProgram(const std::string& name, const std::vector<std::string>& args) {
  Result<std::string> path = findProgram(name);
  if (!path) return path.error();
  std::vector<std::string> argv{*path};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv);
}

}  // namespace tarrow
