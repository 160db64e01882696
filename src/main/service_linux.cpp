// The service layer on Linux: systemd. The unit file carries the same command line
// as a Windows registration would; the run is recognised by systemd's notify socket,
// readiness and stopping are reported over it, and SIGTERM (or SIGINT) is the stop
// control.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <thread>

#include "main/service_host.h"
#include "main/service_systemd.h"
#include "server/capture_share.h"
#include "util/fsutil.h"
#include "util/log.h"
#include "util/textcase.h"

namespace tarrow::cli {

namespace {

// The error of a systemctl run that failed: "systemctl start x.service: exit status 1:
// Job for x.service failed ...".
Error systemctlError(const std::vector<std::string>& args, const ProcessResult& r) {
  std::string cmd = "systemctl";
  for (const auto& a : args) cmd += " " + a;
  std::string out = std::string(trimSpace(r.output));
  return Error::make(cmd + ": " + r.statusText() + (out.empty() ? "" : ": " + out));
}

class SystemdService : public InstalledService {
 public:
  SystemdService(std::string unit, std::string path, SystemctlFn systemctl)
      : unit_(std::move(unit)), path_(std::move(path)), systemctl_(std::move(systemctl)) {}

  // Waits until the service reports ready (or fails), so that a start that fails is
  // reported as such.
  Error start() override { return run({"start", unit_}); }

  Error stop() override {
    auto active = systemctl_({"is-active", "--quiet", unit_});
    if (!active.ok()) return active.error();
    if (!active->success()) return Error::make("the service has not been started");
    return run({"stop", "--no-block", unit_});
  }

  Error remove() override {
    if (Error e = run({"disable", unit_})) return e;
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return osError("remove", path_, errno);
    (void)syncDir(std::filesystem::path(path_).parent_path().string());
    return run({"daemon-reload"});
  }

  Error run(const std::vector<std::string>& args) {
    auto r = systemctl_(args);
    if (!r.ok()) return r.error();
    if (!r->success()) return systemctlError(args, *r);
    return {};
  }

 private:
  const std::string unit_;
  const std::string path_;
  const SystemctlFn systemctl_;
};

class SystemdManager : public ServiceManager {
 public:
  SystemdManager(std::string unitDir, SystemctlFn systemctl)
      : unitDir_(std::move(unitDir)), systemctl_(std::move(systemctl)) {}

  Result<std::unique_ptr<InstalledService>> open(const std::string& name) override {
    std::string unit = systemdUnitName(name), path = unitPath(unit);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return osError("open", path, errno);
    return std::unique_ptr<InstalledService>(new SystemdService(unit, path, systemctl_));
  }

  Result<std::unique_ptr<InstalledService>> create(const ServiceRegistration& reg) override {
    std::string unit = systemdUnitName(reg.name), path = unitPath(unit);
    if (Error e = writeNew(path, systemdUnitText(reg))) return e;
    auto svc = std::make_unique<SystemdService>(unit, path, systemctl_);
    // A registration that systemd did not take is removed again, so that the next
    // install does not find a half-made service.
    Error e = svc->run({"daemon-reload"});
    if (!e) e = svc->run({"enable", unit});
    if (e) {
      ::unlink(path.c_str());
      (void)systemctl_({"daemon-reload"});
      return e;
    }
    return std::unique_ptr<InstalledService>(std::move(svc));
  }

 private:
  std::string unitPath(const std::string& unit) const { return joinPath(unitDir_, unit); }

  // Writes a file that must not exist yet: the content goes to a temporary file, is
  // synced, and is linked to its name, which fails when the name is taken.
  static Error writeNew(const std::string& path, const std::string& text) {
    std::string tmp = path + ".tmp";
    if (Error e = writeFileAtomic(tmp, text, 0644)) return e;
    int rc = ::link(tmp.c_str(), path.c_str());
    int err = errno;
    ::unlink(tmp.c_str());
    if (rc != 0) return osError("create", path, err);
    return syncDir(std::filesystem::path(path).parent_path().string());
  }

  const std::string unitDir_;
  const SystemctlFn systemctl_;
};

// ---- The notify protocol ----

// The notify socket systemd gave this process; read once and taken out of the
// environment, so that the programs the server runs do not inherit it.
const std::string& notifySocket() {
  static const std::string path = [] {
    const char* v = ::getenv("NOTIFY_SOCKET");
    std::string p = v ? v : "";
    ::unsetenv("NOTIFY_SOCKET");
    return p;
  }();
  return path;
}

// Sends one notification ("READY=1", "STOPPING=1"); failures are logged.
void notify(const std::string& message) {
  const std::string& path = notifySocket();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path || (path[0] != '/' && path[0] != '@')) {
    logf("WARNING: cannot notify the service manager: bad notify socket {}", quote(path));
    return;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path[0] == '@') addr.sun_path[0] = '\0';  // an abstract socket
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr*>(&addr), len) < 0)
    logf("WARNING: cannot notify the service manager: {}", std::strerror(errno));
  if (fd >= 0) ::close(fd);
}

}  // namespace

std::string systemdUnitName(const std::string& serviceName) {
  return lowerUnicode(serviceName) + ".service";
}

std::string systemdWord(std::string_view arg) {
  auto plain = [](unsigned char c) {
    return std::isalnum(c) || std::strchr("_/.:,=+@-", c) != nullptr;
  };
  bool quoted = arg.empty();
  for (unsigned char c : arg) quoted = quoted || !plain(c);
  std::string out;
  if (quoted) out += '"';
  for (unsigned char c : arg) {
    switch (c) {
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  if (quoted) out += '"';
  return out;
}

std::string systemdUnitText(const ServiceRegistration& reg) {
  std::string exec = systemdWord(reg.program);
  for (const auto& a : reg.args) exec += " " + systemdWord(a);
  return "# " + reg.description + "\n"
         "[Unit]\n"
         "Description=" + reg.displayName + "\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" + exec + "\n"
         "Restart=no\n"
         "LimitNOFILE=65536\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::unique_ptr<ServiceManager> newSystemdManager(std::string unitDir, SystemctlFn systemctl) {
  return std::make_unique<SystemdManager>(std::move(unitDir), std::move(systemctl));
}

Result<std::unique_ptr<ServiceManager>> connectServiceManager() {
  struct stat st{};
  if (::stat("/run/systemd/system", &st) != 0) return Error::make("systemd is not running on this machine");
  if (::access(kSystemdUnitDir, W_OK) != 0) return osError("access", kSystemdUnitDir, errno);
  return newSystemdManager(kSystemdUnitDir, [](const std::vector<std::string>& args) {
    std::vector<std::string> argv{"systemctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv);
  });
}

// Direct capture needs Samba, set up once; an existing smb.conf is never written.
std::string installAdvice() { return server::captureDropSetupAdvice(); }

Result<bool> startedAsService() { return !notifySocket().empty(); }

Result<std::string> programPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::make("finding the program's path: " + ec.message());
  return p.string();
}

Result<int> runServiceDispatcher(const std::string& name, ServiceHandler& handler) {
  // The stop signals are taken by one thread with sigwait; every thread the handler
  // starts inherits the mask, so none of them is interrupted by a stop.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &stops, nullptr); rc != 0)
    return osError("blocking the stop signals", "", rc);

  // Owned by the dispatcher for the life of the process: the signal thread is never
  // joined, and ends with the process.
  auto* channel = new ServiceChannel;
  auto* last = new std::atomic<ServiceState>(ServiceState::startPending);
  try {
    std::thread([channel, last, stops] {
      for (;;) {
        int sig = 0;
        if (::sigwait(&stops, &sig) != 0) continue;
        ServiceState s = last->load();
        channel->post(ControlRequest{ServiceControl::stop, {s, s == ServiceState::running}});
      }
    }).detach();
  } catch (const std::system_error& e) {
    return Error::make(std::string("starting the control thread: ") + e.what());
  }

  auto report = [last](const ServiceStatus& s) {
    last->store(s.state);
    switch (s.state) {
      case ServiceState::startPending: break;
      case ServiceState::running: notify("READY=1\nSTATUS=Serving"); break;
      case ServiceState::stopPending: notify("STOPPING=1\nSTATUS=Stopping"); break;
    }
  };
  ServiceExit ex = handler.Execute({name}, *channel, report);
  return static_cast<int>(ex.code);
}

}  // namespace tarrow::cli
