// Stand-ins for the system tools the server drives (net.exe, icacls.exe, dism.exe):
// small shell scripts in a scratch directory put first on the search path. Each one
// records its argument list in a shared log, one line per call, and then does what
// the test told it to (by default nothing, exit status 0).
//
// Thread-safety: none; each object belongs to one test. The scripts themselves may
// run concurrently: each call is recorded with a single write.
#pragma once

#include <string>
#include <vector>

#include "support/server_process.h"

namespace tarrow::testing {

class FakeTools {
 public:
  // net.exe, icacls.exe and dism.exe that succeed without output.
  FakeTools();

  const std::string& dir() const { return dir_.path(); }
  // "PATH=<dir>:<the test's own PATH>", for ServerProcess::addEnv.
  std::string pathEnv() const;
  // The same value without "PATH=", for setenv in in-process tests.
  std::string pathValue() const;

  // Replaces what `name` does after recording its call: a POSIX shell snippet that
  // sees the arguments as "$@" and the tools' directory as "$TOOLS". It should end
  // with an exit status; without one the tool exits 0.
  void behave(const std::string& name, const std::string& shell);
  // Takes `name` off the search path.
  void remove(const std::string& name);

  // Each call so far, in order: the program name, then its arguments.
  std::vector<std::vector<std::string>> calls() const;
  void clearCalls();

 private:
  ScratchDir dir_;
};

}  // namespace tarrow::testing
