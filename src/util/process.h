// Child processes started with an argument list, never through a shell: the program
// is looked up on the search path, standard input is /dev/null, standard output and
// error are collected together, and the caller waits without a time limit.
//
// Thread-safety: runProcess may be called from any thread.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace tarrow {

struct ProcessResult {
  int exitCode = 0;    // valid when signal == 0
  int signal = 0;      // the signal that ended the process, or 0
  std::string output;  // standard output and error, interleaved as written

  bool success() const { return signal == 0 && exitCode == 0; }
  // "exit status 3" or "signal 9".
  std::string statusText() const;
};

// Runs argv[0] (searched on PATH when it holds no slash) with the arguments argv[1..]
// and waits for it to end. An error when it cannot be started; a program that runs and
// fails is a result, not an error.
Result<ProcessResult> runProcess(const std::vector<std::string>& argv);

}  // namespace tarrow
