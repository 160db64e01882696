/*
 * Runs a throwaway Samba server for tests. The constructor writes an smb.conf that keeps all state
 * under a scratch directory and listens only on a free loopback port. start forks smbd and polls
 * until it accepts connections. The destructor removes the accounts the tests made and stops smbd.
 * net, pdbedit and smbclient run the Samba tools against the same configuration, and shares and
 * passwordEntries parse their listings.
 */
#include "support/private_smbd.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/client.h"

namespace tarrow::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Looks in these fixed system directories, not PATH, for an executable file.
bool onPath(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"})
    if (::access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

// The first field of each line ("name:uid:..." or a bare name).
std::set<std::string> firstFields(const Result<ProcessResult>& run) {
  std::set<std::string> names;
  if (!run || !run->success()) return names;
  std::istringstream in(run->output);
  for (std::string line; std::getline(in, line);) {
    std::string name = line.substr(0, line.find(':'));
    // Lines that contain a space are taken as messages rather than names and are skipped; a run
    // that failed gives an empty set.
    if (!name.empty() && name.find(' ') == std::string::npos) names.insert(name);
  }
  return names;
}

}  // namespace

std::string sambaUntestable() {
  if (::geteuid() != 0) return "needs root (local accounts and smbd)";
  for (const char* tool : {"smbd", "net", "smbpasswd", "pdbedit", "testparm", "smbclient", "wimcapture", "useradd"})
    if (!onPath(tool)) return std::string("needs ") + tool + " (scripts/install-deps.sh --test)";
  return "";
}

bool localAccountExists(const std::string& name) {
  passwd pw{}, *found = nullptr;
  std::vector<char> buf(16384);
  // getpwnam_r returns 0 with found left null when the name is unknown, so both are checked.
  return ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found;
}

PrivateSmbd::PrivateSmbd(bool registryShares) {
  // The port is only known to be free at this moment; start reports a failure when smbd cannot
  // listen on it.
  port_ = freePort();
  for (const char* sub : {"state", "lock", "private", "cache", "pid", "log", "bind-dns", "ncalrpc"})
    ::mkdir((dir_ / sub).c_str(), 0755);
  conf_ = dir_ / "smb.conf";
  std::ofstream f(conf_);
  f << "[global]\n"
    << "  server role = standalone server\n"
    << "  workgroup = TARROWTEST\n"
    << "  registry shares = " << (registryShares ? "yes" : "no") << "\n"
    << "  server min protocol = SMB2_02\n"
    << "  map to guest = never\n"
    << "  restrict anonymous = 2\n"
    << "  passdb backend = tdbsam\n"
    << "  smb ports = " << port_ << "\n"
    << "  interfaces = 127.0.0.1\n"
    << "  bind interfaces only = yes\n"
    << "  disable netbios = yes\n"
    << "  state directory = " << (dir_ / "state") << "\n"
    << "  lock directory = " << (dir_ / "lock") << "\n"
    << "  private dir = " << (dir_ / "private") << "\n"
    << "  cache directory = " << (dir_ / "cache") << "\n"
    << "  pid directory = " << (dir_ / "pid") << "\n"
    << "  binddns dir = " << (dir_ / "bind-dns") << "\n"
    << "  ncalrpc dir = " << (dir_ / "ncalrpc") << "\n"
    << "  log file = " << (dir_ / "log") << "/log.%m\n"
    << "  load printers = no\n"
    << "  printing = bsd\n"
    << "  printcap name = /dev/null\n"
    << "  disable spoolss = yes\n";
}

::testing::AssertionResult PrivateSmbd::start() {
  // In a process group of its own: smbd ends its whole group when it stops.
  std::vector<std::string> argvText{"/usr/sbin/smbd", "--foreground", "-s", conf_};
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string logPath = dir_ / "log/smbd.out";
  // smbd's standard output and error go to log/smbd.out, which start quotes in its failure
  // messages.
  int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test program that dies takes smbd with it
    // If the parent died before prctl took effect, the death signal would never come, so the child
    // exits instead.
    if (::getppid() != parent) ::_exit(127);
    int nul = ::open("/dev/null", O_RDONLY);
    // Standard input comes from /dev/null; exit status 127 marks a child that could not redirect
    // its descriptors or exec smbd.
    if (nul < 0 || ::dup2(nul, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out);
  if (pid_ < 0) return ::testing::AssertionFailure() << "fork for smbd failed";
  // Polls every 20 ms for up to 15 seconds and stops early when smbd has exited, reaping it and
  // clearing pid_ so the destructor signals nothing.
  for (auto deadline = Clock::now() + std::chrono::seconds(15); Clock::now() < deadline;) {
    if (acceptsConnections(port_)) return ::testing::AssertionSuccess();
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return ::testing::AssertionFailure() << "smbd ended at start: " << readWholeFile(logPath);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ::testing::AssertionFailure() << "smbd does not listen on port " << port_ << ": " << readWholeFile(logPath);
}

PrivateSmbd::~PrivateSmbd() {
  for (const std::string& user : passwordEntries()) {
    // Only users whose names begin with VSQ are removed, both from Samba's database and from the
    // system's accounts.
    if (user.rfind("VSQ", 0) != 0) continue;
    (void)pdbedit({"-x", "-u", user});
    (void)runProcess({"userdel", "--force", user});
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

Result<ProcessResult> PrivateSmbd::net(const std::vector<std::string>& args) const {
  // -s points each tool at this server's configuration instead of the system's.
  std::vector<std::string> argv{"net", "-s", conf_};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv);
}

Result<ProcessResult> PrivateSmbd::pdbedit(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"pdbedit", "-s", conf_};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv);
}

Result<ProcessResult> PrivateSmbd::smbclient(const std::string& share, const std::string& user,
                                             const std::string& password, const std::string& command) const {
  // user%password is smbclient's form for giving both the user and the password in one -U
  // argument.
  return runProcess({"smbclient", "-s", conf_, "-p", std::to_string(port_), "//127.0.0.1/" + share, "-U",
                     user + "%" + password, "-c", command});
}

std::set<std::string> PrivateSmbd::shares() const { return firstFields(net({"conf", "listshares"})); }

std::set<std::string> PrivateSmbd::passwordEntries() const { return firstFields(pdbedit({"-L"})); }

}  // namespace tarrow::testing
