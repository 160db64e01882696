/*
 * Runs the server binary as a child process for tests. spawn() forks and execs it with input from
 * /dev/null, output and errors to files, and a filtered environment; runToCompletion() waits for
 * one run with a timeout. ServerProcess keeps one long-lived child whose pid_ and status_ reap()
 * updates: start() launches on a fresh port and waits until it accepts connections, stop() sends
 * SIGTERM and falls back to SIGKILL. HeldTcpPort keeps a loopback port bound and listening while
 * it lives.
 */
#include "support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/client.h"

extern char** environ;

namespace tarrow::testing {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPoll = std::chrono::milliseconds(10);

// Follows the shell convention, so a child killed by SIGKILL gives 137; a stopped child gives -1.
int exitStatusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// The environment of a server process: this one's, less the notify socket of a
// service manager that may have started the tests, plus `extra` ("NAME=value"), which
// replaces a variable of the same name.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  // The match includes the '=', so an extra "PATH=..." replaces PATH but leaves PATHX alone.
  auto overridden = [&](const char* e) {
    for (const auto& x : extra) {
      size_t eq = x.find('=');
      if (eq != std::string::npos && std::strncmp(e, x.c_str(), eq + 1) == 0) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0 && !overridden(*e)) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Starts the server binary with `args` in `cwd`, standard output and error to the
// given files (created or truncated), `extraEnv` added to the environment. Returns the
// process id, or -1 with *error set.
pid_t spawn(const std::vector<std::string>& args, const std::string& cwd, const std::string& outPath,
            const std::string& errPath, std::string* error, const std::vector<std::string>& extraEnv = {}) {
  // All three are close-on-exec; dup2 in the child makes copies without that flag as 0, 1 and 2,
  // so only those survive execve.
  int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || in < 0) {
    *error = std::string("opening the output files: ") + std::strerror(errno);
    for (int fd : {out, err, in})
      if (fd >= 0) ::close(fd);
    return -1;
  }
  // Everything the child needs is prepared here: after fork only system calls.
  std::vector<std::string> argvText{serverBinary()};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = childEnvironment(extraEnv);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the test program is already gone
    // The signal mask survives execve, so a signal blocked in the test process would stay blocked
    // in the server.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::umask(022);
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(cwd.c_str()) != 0)
      ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    static const char msg[] = "exec of the server binary failed\n";
    (void)!::write(2, msg, sizeof msg - 1);
    ::_exit(127);
  }
  // Saved before the close calls can change errno.
  int forkErr = errno;
  ::close(out);
  ::close(err);
  ::close(in);
  if (pid < 0) *error = std::string("fork: ") + std::strerror(forkErr);
  return pid;
}

}  // namespace

const char* serverBinary() { return TARROW_SERVER_BIN; }

// Binding port 0 lets the kernel choose a free port, and listening keeps it taken while the object
// lives; on any failure port_ is not set.
HeldTcpPort::HeldTcpPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port_ = ntohs(a.sin_port);
}

HeldTcpPort::~HeldTcpPort() {
  if (fd_ >= 0) ::close(fd_);
}

bool acceptsConnections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

RunResult runToCompletion(const std::vector<std::string>& args, const std::string& cwd,
                          std::chrono::milliseconds timeout) {
  RunResult r;
  // io holds stdout, stderr and the default working directory, and is removed on return, after
  // both files are read.
  ScratchDir io;
  std::string workDir = cwd;
  if (workDir.empty()) {
    workDir = io / "work";
    ::mkdir(workDir.c_str(), 0755);
  }
  pid_t pid = spawn(args, workDir, io / "stdout", io / "stderr", &r.startError);
  if (pid < 0) return r;
  auto deadline = Clock::now() + timeout;
  int wstatus = 0;
  for (;;) {
    // Polled with WNOHANG every 10 ms so the deadline can be checked; EINTR just retries.
    pid_t got = ::waitpid(pid, &wstatus, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) {
      r.startError = std::string("waitpid: ") + std::strerror(errno);
      return r;
    }
    // The killed child is reaped with a blocking wait, so no zombie is left and the status becomes
    // 137.
    if (Clock::now() >= deadline) {
      r.timedOut = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  r.status = exitStatusOf(wstatus);
  r.out = readWholeFile(io / "stdout");
  r.err = readWholeFile(io / "stderr");
  return r;
}

ServerProcess::ServerProcess() = default;

ServerProcess::~ServerProcess() { stop(); }

std::string ServerProcess::baseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }

::testing::AssertionResult ServerProcess::start(const std::vector<std::string>& extra,
                                                std::chrono::milliseconds wait) {
  int port = freePort();
  std::vector<std::string> args{"-data", dataDir(), "-addr", "127.0.0.1:" + std::to_string(port),
                                "-no-discovery"};
  args.insert(args.end(), extra.begin(), extra.end());
  if (auto r = launch(args, port); !r) return r;
  return waitListening(wait);
}

::testing::AssertionResult ServerProcess::launch(const std::vector<std::string>& args, int port) {
  // One child at a time. A port of 0 keeps the previous port_, for restarting on the same port.
  if (pid_ > 0) return ::testing::AssertionFailure() << "a server process is already running";
  if (port) port_ = port;
  ++starts_;
  // Each launch gets numbered files, so the second writes stderr-2 and log() shows only the latest
  // run.
  logPath_ = logs_ / ("stderr-" + std::to_string(starts_));
  std::string error;
  pid_ = spawn(args, dir(), logs_ / ("stdout-" + std::to_string(starts_)), logPath_, &error, env_);
  status_ = -1;
  if (pid_ < 0) return ::testing::AssertionFailure() << "cannot start the server: " << error;
  return ::testing::AssertionSuccess();
}

// True when there is no child or it has ended, false while a non-blocking wait finds it running. A
// wait error other than EINTR also ends tracking, with status -1.
bool ServerProcess::reap(bool block) {
  if (pid_ <= 0) return true;
  int wstatus = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &wstatus, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return false;
  status_ = got == pid_ ? exitStatusOf(wstatus) : -1;
  pid_ = -1;
  return true;
}

// Reaps an ended child, so status_ is filled in as a side effect.
bool ServerProcess::running() { return !reap(false); }

::testing::AssertionResult ServerProcess::waitListening(std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  for (;;) {
    // Checked before the port, so a server that exits early fails at once with its log instead of
    // waiting out the deadline.
    if (!running())
      return ::testing::AssertionFailure()
             << "the server ended with status " << status_ << " before listening on port " << port_
             << "; its log:\n"
             << log();
    if (acceptsConnections(port_)) return ::testing::AssertionSuccess();
    if (Clock::now() >= deadline)
      return ::testing::AssertionFailure()
             << "the server was not listening on port " << port_ << " after " << wait.count()
             << " ms; its log:\n"
             << log();
    std::this_thread::sleep_for(kPoll);
  }
}

std::optional<int> ServerProcess::waitExit(std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  while (running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPoll);
  }
  return status_;
}

int ServerProcess::stop(std::chrono::milliseconds grace) {
  // -1 when nothing runs; otherwise the exit status, such as 143 for a server ended by an
  // unhandled SIGTERM.
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  if (!waitExit(grace)) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  return status_;
}

// Empty before the first launch.
std::string ServerProcess::log() const { return logPath_.empty() ? "" : readWholeFile(logPath_); }

std::vector<std::string> ServerProcess::logLines() const {
  std::vector<std::string> lines;
  std::istringstream s(log());
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

}  // namespace tarrow::testing
