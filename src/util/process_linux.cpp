// Linux child processes: fork and execve with a pipe for both output streams, the child
// bound to die with the server; tools are looked up on PATH.
#include "util/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

extern char** environ;

namespace tarrow {

namespace {

// The file execve gets for argv[0]: as it is when it holds a slash, else the first
// executable regular file of that name in a directory of PATH; empty when none.
std::string resolveOnPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  Result<std::string> found = findProgram(name);
  return found ? *found : std::string();
}

// Writes `data` to the pipe `fd` with SIGPIPE held back on this thread, so that a
// reader that has gone makes only EPIPE; a SIGPIPE this raised is taken off again.
void writeAllIgnoringBrokenPipe(int fd, std::string_view data) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  bool broken = false;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken = errno == EPIPE;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (broken && !alreadyPending) {
    timespec zero{};
    while (::sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

Result<ProcessResult> runProcess(const std::vector<std::string>& argv, const std::string& input) {
  if (argv.empty()) return Error::make("run: no program given");
  if (input.size() > kMaxProcessInput) return Error::make("run " + argv[0] + ": standard input too long");
  const std::string file = resolveOnPath(argv[0]);
  if (file.empty()) return osError("start", argv[0], ENOENT);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int fds[2], errPipe[2] = {-1, -1}, inPipe[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return osError("pipe", "", errno);
  if (::pipe2(errPipe, O_CLOEXEC) != 0 || (!input.empty() && ::pipe2(inPipe, O_CLOEXEC) != 0)) {
    int e = errno;
    for (int fd : {fds[0], fds[1], errPipe[0], errPipe[1], inPipe[0], inPipe[1]})
      if (fd >= 0) ::close(fd);
    return osError("pipe", "", e);
  }
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child of a threaded process: async-signal-safe calls only until execve. It
    // dies with the server (a tool such as DISM must not go on changing an image
    // nobody is watching any more), starts with no signal blocked and default
    // dispositions, reads /dev/null (or the input pipe) and writes both streams into
    // the pipe.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    int nul = inPipe[0] >= 0 ? inPipe[0] : ::open("/dev/null", O_RDONLY);
    if (nul < 0 || ::dup2(nul, 0) < 0 || ::dup2(fds[1], 1) < 0 || ::dup2(fds[1], 2) < 0) {
      int e = errno;
      (void)!::write(errPipe[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execve(file.c_str(), args.data(), environ);
    int e = errno;
    (void)!::write(errPipe[1], &e, sizeof e);
    ::_exit(127);
  }
  int forkErr = errno;
  ::close(fds[1]);
  ::close(errPipe[1]);
  if (inPipe[0] >= 0) ::close(inPipe[0]);
  if (pid < 0) {
    ::close(fds[0]);
    ::close(errPipe[0]);
    if (inPipe[1] >= 0) ::close(inPipe[1]);
    return osError("start", argv[0], forkErr);
  }
  // The child's start: the pipe closes on execve, or carries the errno of the failure.
  int execErr = 0;
  ssize_t got;
  while ((got = ::read(errPipe[0], &execErr, sizeof execErr)) < 0 && errno == EINTR) {
  }
  ::close(errPipe[0]);
  if (inPipe[1] >= 0) {
    // The input fits the pipe, so this never waits for the program; a program that
    // ends without reading it is no failure of the run (a broken pipe, not a signal).
    writeAllIgnoringBrokenPipe(inPipe[1], input);
    ::close(inPipe[1]);
  }
  if (got == static_cast<ssize_t>(sizeof execErr)) {
    ::close(fds[0]);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return osError("start", argv[0], execErr);
  }

  ProcessResult out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return osError("wait for", argv[0], errno);
  }
  if (WIFSIGNALED(status))
    out.signal = WTERMSIG(status);
  else
    out.exitCode = WEXITSTATUS(status);
  return out;
}

int currentProcessId() { return static_cast<int>(::getpid()); }

bool processRunning(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

Result<std::string> findProgram(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return ErrProgramNotFound;
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (dir.empty()) dir = ".";  // an empty entry is the working directory
    std::string candidate = dir + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) return ErrProgramNotFound;
    path.remove_prefix(colon + 1);
  }
}

}  // namespace tarrow
