// Running the real server binary from tests: a scratch working directory, a server
// process with its log captured, and one-shot runs whose output and exit status are
// collected.
//
// Processes are started with fork and exec and an argument list (no shell), with
// standard input from /dev/null, umask 022, and a parent-death signal so that a test
// program that dies does not leave servers behind. An exit status is reported as the
// process's exit code, or 128 plus the signal number when a signal ended it.
//
// Thread-safety: none; each object belongs to one test.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/scratch.h"

namespace tarrow::testing {

// Path of the server binary under test.
const char* serverBinary();

// The outcome of a run to completion.
struct RunResult {
  int status = -1;         // exit code, or 128 + signal; -1 when it could not be started
  bool timedOut = false;   // killed after the time limit
  std::string out, err;    // standard output and standard error
  std::string startError;  // why the process could not be started
};

// Runs the server binary with `args` (the program name not included) in `cwd` (a
// scratch directory of its own when empty) and waits for it to end. A run still going
// after `timeout` is killed and reported with timedOut.
RunResult runToCompletion(const std::vector<std::string>& args, const std::string& cwd = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

// One server process in a scratch working directory. Several starts may follow each
// other in the same directory (to restart on the same data); log() is the standard
// error of the latest start. The destructor stops the process and removes the
// directory.
class ServerProcess {
 public:
  ServerProcess();
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& dir() const { return dir_.path(); }  // the working directory
  std::string dataDir() const { return dir_ / "data"; }
  int port() const { return port_; }
  std::string baseURL() const;  // "https://127.0.0.1:<port>"

  // Picks a free port and starts with "-data <dir>/data -addr 127.0.0.1:<port>
  // -no-discovery" followed by `extra`; then waits until the port accepts.
  ::testing::AssertionResult start(const std::vector<std::string>& extra = {},
                                   std::chrono::milliseconds wait = std::chrono::seconds(10));

  // Adds "NAME=value" to the environment of the starts that follow, in place of the
  // test's own value of NAME. A notify socket of the test's own environment is never
  // passed on.
  void addEnv(std::string entry) { env_.push_back(std::move(entry)); }

  // Starts with exactly `args` (the program name not included) and returns at once.
  // `port` is what port() and baseURL() report from now on (0: leave unchanged).
  ::testing::AssertionResult launch(const std::vector<std::string>& args, int port = 0);

  // Waits until 127.0.0.1:port() accepts TCP connections. Fails, showing the log, when
  // the process ends first or the time runs out.
  ::testing::AssertionResult waitListening(std::chrono::milliseconds wait = std::chrono::seconds(10));

  // Waits for the process to end by itself; its exit status, or nullopt when it is
  // still running after `wait` (it is left running).
  std::optional<int> waitExit(std::chrono::milliseconds wait = std::chrono::seconds(10));

  // SIGTERM, then SIGKILL when it has not ended after `grace`. Returns the exit status
  // (-1 when no process was running).
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  bool running();

  // Standard error (the process log) of the latest start, and the same split into lines
  // without their newlines.
  std::string log() const;
  std::vector<std::string> logLines() const;

 private:
  bool reap(bool block);

  ScratchDir dir_;   // the working directory
  ScratchDir logs_;  // standard output and error of each start
  pid_t pid_ = -1;
  int status_ = -1;  // exit status of the last process that ended
  int port_ = 0;
  int starts_ = 0;
  std::string logPath_;
  std::vector<std::string> env_;  // added to the environment of each start
};

// A TCP port on 127.0.0.1 bound and listening while the object lives, as another
// program's would be.
class HeldTcpPort {
 public:
  HeldTcpPort();
  ~HeldTcpPort();
  HeldTcpPort(const HeldTcpPort&) = delete;
  HeldTcpPort& operator=(const HeldTcpPort&) = delete;

  int port() const { return port_; }  // 0 when it could not be held
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Whether something accepts TCP connections on 127.0.0.1:port right now.
bool acceptsConnections(int port);

}  // namespace tarrow::testing
