// The Linux server makes its drops with Samba. A drop is:
// - a local account (no home, no login shell, a group of its own) made with useradd,
//   with the capture's password in Samba's own password database (smbpasswd, the
//   password on standard input);
// - the staging directory handed to that account (owner and group, mode 0700), so that
//   only it and the server (root) may enter;
// - a registry share on it (net conf), hidden, refused to guests and to every other
//   account, with private create masks; smbd serves registry shares without a reload.
// Samba must have "registry shares = yes" in its [global] section; that, SMB2 as the
// lowest protocol and no guest mapping are the one-time set-up an administrator makes
// (captureDropSetupAdvice).
//
// The tools are looked for on the search path and in the usual sbin folders.
// Test-only hooks (environment): TEST_SAMBA_CONF names the smb.conf the Samba tools
// are pointed at (a test's private smbd), TEST_SAMBA_TOOLS the only folder the tools
// are looked for in, and TEST_CAPTURE_DROP_TOOLS=net.exe has this server make its
// drops as the Windows server does, with net.exe and icacls.exe, for the tests of that
// half against fakes of those tools.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "server/capture_share.h"
#include "server/capture_share_net.h"
#include "store/files.h"
#include "util/fsutil.h"
#include "util/log.h"
#include "util/process.h"
#include "util/textcase.h"

namespace tarrow::server {

namespace {

constexpr const char* kDefaultSambaConf = "/etc/samba/smb.conf";
constexpr const char* kShareComment = "Ostrevaine direct capture";

// Where the tools are when the search path lacks them (a service's or a cron job's
// PATH often has no sbin folder).
constexpr const char* kToolDirs[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"};

// Every tool a drop needs (Samba's, then the account tools); none may be missing.
constexpr const char* kTools[] = {"net", "smbpasswd", "pdbedit", "testparm", "useradd", "userdel"};

std::string envValue(const char* name) {
  const char* v = ::getenv(name);
  return v ? v : "";
}

bool windowsToolsForTests() { return envValue("TEST_CAPTURE_DROP_TOOLS") == "net.exe"; }

// The smb.conf the tools read; empty for Samba's own default.
std::string sambaConf() { return envValue("TEST_SAMBA_CONF"); }
std::string sambaConfShown() {
  std::string conf = sambaConf();
  return conf.empty() ? kDefaultSambaConf : conf;
}

bool executableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The full path of tool `name`: the first executable file of that name on the search
// path or in kToolDirs (with TEST_SAMBA_TOOLS: in that folder only); empty when none.
std::string findTool(const std::string& name) {
  std::vector<std::string> dirs;
  std::string only = envValue("TEST_SAMBA_TOOLS");
  if (!only.empty()) {
    dirs.push_back(only);
  } else {
    std::istringstream path(envValue("PATH"));
    for (std::string dir; std::getline(path, dir, ':');)
      if (!dir.empty() && dir.front() == '/') dirs.push_back(dir);
    dirs.insert(dirs.end(), std::begin(kToolDirs), std::end(kToolDirs));
  }
  for (const std::string& dir : dirs)
    if (executableFile(dir + "/" + name)) return dir + "/" + name;
  return "";
}

// The tools of the list that are not there.
std::vector<std::string> missingTools() {
  std::vector<std::string> missing;
  for (const char* name : kTools)
    if (findTool(name).empty()) missing.push_back(name);
  return missing;
}

// How a Samba tool is pointed at a configuration file; none for the account tools (and
// testparm, which takes the file as its argument).
const char* confFlag(const std::string& tool) {
  if (tool == "smbpasswd") return "-c";
  if (tool == "net" || tool == "pdbedit" || tool == "smbcontrol") return "-s";
  return nullptr;
}

// Runs `tool` with `args` (after the configuration, for a Samba tool) and `input` on
// its standard input.
Result<ProcessResult> runTool(const std::string& tool, const std::vector<std::string>& args,
                              const std::string& input = {}) {
  std::string path = findTool(tool);
  if (path.empty()) return ErrProgramNotFound;
  std::vector<std::string> argv{path};
  if (const char* flag = confFlag(tool); flag && !sambaConf().empty()) argv.insert(argv.end(), {flag, sambaConf()});
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv, input);
}

// The error of a tool's run, in the form of runCaptureCommand: "net failed: exit
// status 255: ..."; never the arguments or the input.
Error runToolChecked(const std::string& tool, const std::vector<std::string>& args, const std::string& input = {}) {
  return captureCommandError(tool, runTool(tool, args, input));
}

// The [global] settings of Samba's configuration as testparm reads it, defaults
// included: lower-case name -> value.
Result<std::map<std::string, std::string>> sambaGlobals() {
  std::vector<std::string> args{"-s", "-v"};
  if (!sambaConf().empty()) args.push_back(sambaConf());
  Result<ProcessResult> run = runTool("testparm", args);
  if (Error e = captureCommandError("testparm", run)) return e;
  std::map<std::string, std::string> globals;
  std::istringstream in(run->output);
  bool inGlobal = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with('[')) {
      inGlobal = line.starts_with("[global]");
      continue;
    }
    if (!inGlobal || !line.starts_with('\t')) continue;
    size_t eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    globals[lowerUnicode(std::string(trimSpace(line.substr(0, eq))))] = std::string(trimSpace(line.substr(eq + 3)));
  }
  return globals;
}

// The settings this server needs in Samba's [global] section, as an administrator
// writes them, and whether testparm's value of each fits.
struct GlobalSetting {
  const char* name;
  const char* line;  // as written in smb.conf
  std::function<bool(const std::string& value)> fits;
};
const std::vector<GlobalSetting>& neededGlobals() {
  static const std::vector<GlobalSetting> settings = {
      {"registry shares", "registry shares = yes", [](const std::string& v) { return lowerUnicode(v) == "yes"; }},
      {"server min protocol", "server min protocol = SMB2_02",
       [](const std::string& v) {
         std::string p = lowerUnicode(v);
         return p.starts_with("smb2") || p.starts_with("smb3");
       }},
      {"map to guest", "map to guest = never", [](const std::string& v) { return lowerUnicode(v) == "never"; }},
  };
  return settings;
}

std::string neededLines() {
  std::string lines;
  for (const auto& s : neededGlobals()) lines += (lines.empty() ? "\"" : ", \"") + std::string(s.line) + "\"";
  return lines;
}

// Why Samba cannot serve drops, or empty.
std::string sambaProblem() {
  std::vector<std::string> missing = missingTools();
  if (!missing.empty()) {
    std::string names;
    for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
    return "direct capture on a Linux Tarrow needs Samba: install the packages samba and passwd (apt-get install "
           "samba passwd) and start smbd; missing here: " +
           names;
  }
  Result<std::map<std::string, std::string>> globals = sambaGlobals();
  if (!globals)
    return "direct capture on a Linux Tarrow needs a readable Samba configuration " + sambaConfShown() + ": " +
           globals.error().message();
  std::string wrong;
  for (const auto& s : neededGlobals()) {
    auto it = globals->find(s.name);
    if (it == globals->end() || !s.fits(it->second))
      wrong += (wrong.empty() ? "" : ", ") + std::string(s.name) + " is " +
               (it == globals->end() ? std::string("not known") : quote(it->second));
  }
  if (wrong.empty()) return "";
  return "direct capture on a Linux Tarrow needs Samba set up for it: in the [global] section of " + sambaConfShown() +
         " set " + neededLines() + ", then restart smbd (now " + wrong + ")";
}

// The account's user and group ids; false when there is no such account.
bool accountIds(const std::string& name, uid_t& uid, gid_t& gid) {
  passwd pw{}, *found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  uid = pw.pw_uid;
  gid = pw.pw_gid;
  return true;
}

bool accountExists(const std::string& name) {
  uid_t uid;
  gid_t gid;
  return accountIds(name, uid, gid);
}

// The names in a tool's output that are capture drops' (one per line, or the first
// field of "name:uid:..." lines), as capture ids.
std::set<std::string> captureIdsIn(const std::string& output, bool shares) {
  std::set<std::string> ids;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    std::string name(trimSpace(line.substr(0, line.find(':'))));
    std::string id = shares ? captureIdOfShare(name) : captureIdOfAccount(name);
    if (!id.empty()) ids.insert(id);
  }
  return ids;
}

std::set<std::string> registryShareIds() {
  Result<ProcessResult> run = runTool("net", {"conf", "listshares"});
  return run && run->success() ? captureIdsIn(run->output, true) : std::set<std::string>{};
}

std::set<std::string> passwordEntryIds() {
  Result<ProcessResult> run = runTool("pdbedit", {"-L"});
  return run && run->success() ? captureIdsIn(run->output, false) : std::set<std::string>{};
}

// The account name of a drop: LocalUser, else Username without its host part.
std::string dropAccount(const captureDrop& d) {
  if (!d.LocalUser.empty()) return d.LocalUser;
  size_t slash = d.Username.rfind('\\');
  return slash == std::string::npos ? d.Username : d.Username.substr(slash + 1);
}

void removeShare(const std::string& share) {
  if (Error e = runToolChecked("net", {"conf", "delshare", share}))
    logf("direct capture cleanup: failed to remove share {}: {}", share, e.message());
  // Connections still on the share are closed (smbd may not be running: nothing to close).
  if (!findTool("smbcontrol").empty()) (void)runTool("smbcontrol", {"smbd", "close-share", share});
}

void removePasswordEntry(const std::string& user) {
  if (Error e = runToolChecked("smbpasswd", {"-x", user}))
    logf("direct capture cleanup: failed to remove Samba password entry {}: {}", user, e.message());
}

// The account goes even while a client's connection still holds it (--force); its
// group goes with it. No home or mail spool is touched.
void removeAccount(const std::string& user) {
  if (Error e = runToolChecked("userdel", {"--force", user}))
    logf("direct capture cleanup: failed to remove local user {}: {}", user, e.message());
}

// smbd works in the share as the capture account, so that account must pass through
// every folder above the staging directory. The staging folders' parent ("incoming",
// the server's own) lets others pass without listing it (0711); every folder above it
// must already let others pass, or the error says which does not.
Error openPathTo(const std::string& dir) {
  std::string parent = store::parentDir(dir);
  if (::chmod(parent.c_str(), 0711) != 0) return osError("chmod", parent, errno);
  std::error_code ec;
  std::filesystem::path above = std::filesystem::absolute(parent, ec).lexically_normal().parent_path();
  for (;; above = above.parent_path()) {
    struct stat st {};
    if (::stat(above.c_str(), &st) != 0) return osError("stat", above.string(), errno);
    if (!(st.st_mode & S_IXOTH))
      return Error::make("the capture account cannot reach its staging folder: " + above.string() +
                         " does not let other accounts pass through (give it mode 0711 or 0755)");
    if (above == above.parent_path()) return {};
  }
}

Result<captureDrop> sambaSetup(const std::string& id, const std::string& dir, const std::string& host) {
  Result<captureDrop> made = newCaptureDrop(id, dir, host);
  if (!made) return made.error();  // nothing created yet
  const captureDrop& d = *made;

  if (Error e = openPathTo(dir)) return e;  // nothing created yet

  // What is made is undone in reverse order when a later step fails; the staging
  // directory is the caller's.
  std::vector<std::function<void()>> undo;
  auto failed = [&](Error e) -> Result<captureDrop> {
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
    return e;
  };

  if (Error e = runToolChecked("useradd", {"--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                                           "/usr/sbin/nologin", "--user-group", "--comment", kShareComment,
                                           d.LocalUser}))
    return e;  // the account was not created: nothing to undo
  undo.push_back([&] { removeAccount(d.LocalUser); });

  if (Error e = runToolChecked("smbpasswd", {"-s", "-a", d.LocalUser}, d.Password + "\n" + d.Password + "\n"))
    return failed(e);
  undo.push_back([&] { removePasswordEntry(d.LocalUser); });

  uid_t uid;
  gid_t gid;
  if (!accountIds(d.LocalUser, uid, gid)) return failed(Error::make("the account " + d.LocalUser + " was not found"));
  if (::chown(dir.c_str(), uid, gid) != 0) return failed(osError("chown", dir, errno));
  if (::chmod(dir.c_str(), 0700) != 0) return failed(osError("chmod", dir, errno));

  if (Error e = runToolChecked("net", {"conf", "addshare", d.ShareName, dir, "writeable=y", "guest_ok=n",
                                       kShareComment}))
    return failed(e);
  undo.push_back([&] { removeShare(d.ShareName); });
  const std::pair<const char*, std::string> params[] = {
      {"browseable", "no"},       {"valid users", d.LocalUser}, {"create mask", "0600"},
      {"directory mask", "0700"}, {"follow symlinks", "no"},     {"wide links", "no"},
  };
  for (const auto& [name, value] : params)
    if (Error e = runToolChecked("net", {"conf", "setparm", d.ShareName, name, value})) return failed(e);
  return d;
}

// Only shares and accounts named by the capture rule are ever removed.
void sambaCleanup(const captureDrop& d) {
  if (!d.ShareName.empty()) {
    if (captureIdOfShare(d.ShareName).empty())
      logf("direct capture cleanup: share {} is no capture's: left as it is", d.ShareName);
    else
      removeShare(d.ShareName);
  }
  std::string user = dropAccount(d);
  if (!user.empty()) {
    if (captureIdOfAccount(user).empty()) {
      logf("direct capture cleanup: local user {} is no capture's: left as it is", user);
    } else {
      removePasswordEntry(user);
      removeAccount(user);
    }
  }
  removeStagingDir(d);
}

}  // namespace

Error captureDropUnavailable() {
  if (windowsToolsForTests()) return netdrop::unavailable();
  std::string problem = sambaProblem();
  return problem.empty() ? Error() : Error::wrapped(problem, ErrCaptureNotSupported);
}

Result<captureDrop> setupCaptureDrop(const std::string& id, const std::string& dir, const std::string& host) {
  if (windowsToolsForTests()) return netdrop::setup(id, dir, host);
  return sambaSetup(id, dir, host);
}

void cleanupCaptureDrop(const captureDrop& d) {
  if (windowsToolsForTests()) return netdrop::cleanup(d);
  sambaCleanup(d);
}

void removeOrphanedCaptureDrop(const std::string& id) {
  if (windowsToolsForTests()) return netdrop::removeOrphaned(id);
  const captureDrop d = captureDropNames(id);
  if (!missingTools().empty()) {
    logf("capture cleanup: no share {} or local user {} to remove for orphaned capture {}: Samba is not "
         "available on this server",
         d.ShareName, d.LocalUser, id);
    return;
  }
  // Only what is there is removed, so that the log shows no failures for pieces a
  // set-up never made.
  const bool share = registryShareIds().contains(id), entry = passwordEntryIds().contains(id),
             account = accountExists(d.LocalUser);
  if (!share && !entry && !account) return;
  logf("capture cleanup: removing share {} and local user {} of orphaned capture {}", d.ShareName, d.LocalUser, id);
  if (share) removeShare(d.ShareName);
  if (entry) removePasswordEntry(d.LocalUser);
  if (account) removeAccount(d.LocalUser);
}

std::vector<std::string> leftoverCaptureDropIds() {
  // Only a server whose Samba can hold drops has made any; the shares and password
  // entries are this Samba's own. Accounts alone are not looked for: another server on
  // this machine, with a Samba of its own, may own them.
  if (windowsToolsForTests() || !sambaProblem().empty()) return {};
  std::set<std::string> ids = registryShareIds();
  ids.merge(passwordEntryIds());
  return {ids.begin(), ids.end()};
}

Error claimCaptureFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return osError("open", path, errno);
  Error e;
  if (::fchown(fd, ::geteuid(), ::getegid()) != 0)
    e = osError("chown", path, errno);
  else if (::fchmod(fd, 0644) != 0)
    e = osError("chmod", path, errno);
  ::close(fd);
  return e;
}

std::string captureDropSetupAdvice() {
  if (windowsToolsForTests()) return "";
  std::string problem = sambaProblem();
  if (problem.empty()) return "Direct capture: Samba is set up for it (" + sambaConfShown() + ").";
  std::string text = "Direct capture over SMB is not available yet: " + problem + ".\n" +
                     "One-time set-up: apt-get install samba; add to the [global] section of " + sambaConfShown() +
                     ":\n";
  for (const auto& s : neededGlobals()) text += "    " + std::string(s.line) + "\n";
  text += "then restart smbd (systemctl restart smbd) and open 445/tcp in the firewall. The existing " +
          sambaConfShown() + " is left as it is.";
  return text;
}

}  // namespace tarrow::server
