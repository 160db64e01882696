// Child processes started with an argument list, never through a shell: standard
// input is /dev/null or a short text the caller hands in (a password for a tool that
// reads it there, so that it never shows on a command line), standard output and error are collected together, and the caller
// waits without a time limit. The system tools the server drives (net.exe, icacls.exe,
// dism.exe) are started by name with runProgram: on Windows they come from the system
// directory, elsewhere from the search path (PATH), where tests put fakes of them.
//
// Thread-safety: every function may be called from any thread.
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

// Runs argv[0] (searched on PATH when it holds no slash; on Windows a full path) with
// the arguments argv[1..] and waits for it to end. An error when it cannot be started; a program that runs and
// fails is a result, not an error. A non-empty `input` (at most kMaxProcessInput
// bytes) is the program's standard input, closed after it; otherwise it reads nothing.
Result<ProcessResult> runProcess(const std::vector<std::string>& argv, const std::string& input = {});

// The most runProcess hands to a program's standard input: what a pipe takes at once,
// so that writing it never waits for the program.
inline constexpr size_t kMaxProcessInput = 4096;

// The command line that hands `argv` to a Windows program unchanged, as its C runtime
// splits a command line: an argument that is empty or holds blanks or quotes is quoted,
// quotes inside are escaped and backslashes doubled only where a quote follows them.
std::string windowsCommandLine(const std::vector<std::string>& argv);

// This process's id, and whether a process with that id is running (a folder a process
// left behind can be told from one still in use by another running server).
int currentProcessId();
bool processRunning(int pid);

// The error of findProgram and runProgram for a tool that is not there.
inline const Error ErrProgramNotFound = Error::make("program not found on the search path");

// The full path of the tool `name` (a plain file name such as "net.exe"): on Windows
// the file of that name in the system directory, elsewhere the first executable
// regular file of that name in a directory of PATH. ErrProgramNotFound when there is
// none.
Result<std::string> findProgram(const std::string& name);

// Runs the tool `name` (as findProgram finds it) with `args` and waits for it to end.
// ErrProgramNotFound when the tool is not there; otherwise as runProcess.
Result<ProcessResult> runProgram(const std::string& name, const std::vector<std::string>& args);

}  // namespace tarrow
