// The Windows service control manager and service dispatcher behind service_host.h.
#include "main/service_host.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winsvc.h>
#include <tlhelp32.h>

#include <climits>
#include <optional>
#include <string_view>

namespace tarrow::cli {

namespace {

// ---- Text and errors ----------------------------------------------------------------

// UTF-8 to UTF-16. Text that is not valid UTF-8 is an error naming `what`, so that a
// mangled name or path never reaches the service manager.
Result<std::wstring> widen(std::string_view text, const char* what) {
  std::wstring wide;
  if (text.empty()) return wide;
  int n = text.size() > INT_MAX ? 0
                                : MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                                      static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return Error::make(std::string(what) + " is not valid UTF-8");
  wide.resize(static_cast<size_t>(n));
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      wide.data(), n);
  return wide;
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view wide) {
  std::string text;
  if (wide.empty() || wide.size() > INT_MAX) return text;
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                              nullptr, nullptr);
  if (n <= 0) return text;
  text.resize(static_cast<size_t>(n));
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                      nullptr, nullptr);
  return text;
}

struct LocalFreer {
  void operator()(wchar_t* p) const { LocalFree(p); }
};

// The system's text for an error code, without its closing line break.
Error systemError(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::unique_ptr<wchar_t, LocalFreer> owned(buf);
  if (n == 0) return Error::make("Windows error " + std::to_string(code));
  std::wstring_view text(buf, n);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.remove_suffix(1);
  return Error::make(narrow(text));
}

// The error of the system call that just failed on this thread.
Error lastError() { return systemError(GetLastError()); }

// Whether two file names or paths are the same, ignoring case as the file system does.
bool sameName(const wchar_t* a, const wchar_t* b) {
  return CompareStringOrdinal(a, -1, b, -1, TRUE) == CSTR_EQUAL;
}

// ---- Handles ------------------------------------------------------------------------

struct ScHandleCloser {
  void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScHandleCloser>;

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using KernelHandle = std::unique_ptr<void, HandleCloser>;

// ---- The service control manager ----------------------------------------------------

// One argument as the C runtime and CommandLineToArgvW split it back: quoted when it is
// empty or holds a blank, tab or double quote; inside the quotes a double quote is
// escaped and the backslashes before it, or before the closing quote, are doubled.
// A program path holds no double quote and never ends in a backslash, so the same
// escaping suits the program, whose own quotes the runtime reads without escapes.
std::string quoteArg(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else {
      if (c == '"') out.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    out += c;
  }
  out.append(backslashes, '\\');
  out += '"';
  return out;
}

class WindowsService final : public InstalledService {
 public:
  explicit WindowsService(ScHandle service) : service_(std::move(service)) {}

  Error start() override {
    if (!StartServiceW(service_.get(), 0, nullptr)) return lastError();
    return {};
  }

  Error stop() override {
    SERVICE_STATUS status{};
    if (!ControlService(service_.get(), SERVICE_CONTROL_STOP, &status)) return lastError();
    return {};
  }

  Error remove() override {
    if (!DeleteService(service_.get())) return lastError();
    return {};
  }

 private:
  const ScHandle service_;
};

Result<std::unique_ptr<InstalledService>> installed(ScHandle service) {
  return std::unique_ptr<InstalledService>(std::make_unique<WindowsService>(std::move(service)));
}

class WindowsServiceManager final : public ServiceManager {
 public:
  explicit WindowsServiceManager(ScHandle scm) : scm_(std::move(scm)) {}

  Result<std::unique_ptr<InstalledService>> open(const std::string& name) override {
    auto wideName = widen(name, "the service name");
    if (!wideName) return wideName.error();
    ScHandle service(OpenServiceW(scm_.get(), wideName->c_str(), SERVICE_ALL_ACCESS));
    if (!service) return lastError();
    return installed(std::move(service));
  }

  Result<std::unique_ptr<InstalledService>> create(const ServiceRegistration& reg) override {
    std::string commandLine = quoteArg(reg.program);
    for (const std::string& arg : reg.args) commandLine += ' ' + quoteArg(arg);
    auto name = widen(reg.name, "the service name");
    if (!name) return name.error();
    auto displayName = widen(reg.displayName, "the display name");
    if (!displayName) return displayName.error();
    auto description = widen(reg.description, "the description");
    if (!description) return description.error();
    auto binaryPath = widen(commandLine, "the command line");
    if (!binaryPath) return binaryPath.error();

    // No load-order group, tag, dependencies or account: the service runs as LocalSystem.
    ScHandle service(CreateServiceW(scm_.get(), name->c_str(), displayName->c_str(),
                                    SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, binaryPath->c_str(),
                                    nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) return lastError();

    SERVICE_DESCRIPTIONW desc{description->data()};
    SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
    if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &desc) ||
        !ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed)) {
      // A half-made registration would block the next install; it goes again.
      Error err = lastError();
      DeleteService(service.get());
      return err;
    }
    return installed(std::move(service));
  }

 private:
  const ScHandle scm_;
};

// ---- Who started this process -------------------------------------------------------

// The entry of process `pid` in the snapshot; nothing when it is not there.
Result<std::optional<PROCESSENTRY32W>> findProcess(HANDLE snapshot, DWORD pid) {
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    if (entry.th32ProcessID == pid) return std::optional(entry);
  if (GetLastError() != ERROR_NO_MORE_FILES) return Error::wrap("listing processes: ", lastError());
  return std::optional<PROCESSENTRY32W>();
}

// The full path of the program process `pid` runs.
Result<std::wstring> processImage(DWORD pid) {
  KernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return lastError();
  std::wstring path(32768, L'\0');  // the longest path there is
  DWORD size = static_cast<DWORD>(path.size());
  if (!QueryFullProcessImageNameW(process.get(), 0, path.data(), &size)) return lastError();
  path.resize(size);
  return path;
}

// Whether process `pid`, which runs a program named services.exe, is the service
// control manager: in session 0 and started from the system directory.
Result<bool> isServiceControlManager(DWORD pid) {
  DWORD session = 0;
  if (!ProcessIdToSessionId(pid, &session))
    return Error::wrap("session of the parent process: ", lastError());
  if (session != 0) return false;
  auto image = processImage(pid);
  if (!image) return Error::wrap("program of the parent process: ", image.error());
  wchar_t dir[MAX_PATH];  // the system directory is always shorter
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return Error::wrap("system directory: ", lastError());
  return sameName(image->c_str(), (std::wstring(dir, n) + L"\\services.exe").c_str());
}

// ---- The service run ----------------------------------------------------------------

DWORD stateCode(ServiceState state) {
  switch (state) {
    case ServiceState::startPending: return SERVICE_START_PENDING;
    case ServiceState::running: return SERVICE_RUNNING;
    case ServiceState::stopPending: return SERVICE_STOP_PENDING;
  }
  return SERVICE_START_PENDING;
}

ServiceControl controlFrom(DWORD code) {
  switch (code) {
    case SERVICE_CONTROL_INTERROGATE: return ServiceControl::interrogate;
    case SERVICE_CONTROL_STOP: return ServiceControl::stop;
    case SERVICE_CONTROL_SHUTDOWN: return ServiceControl::shutdown;
    default: return ServiceControl::other;
  }
}

// One run of the service: the service-main thread runs the handler and reports its
// status; the dispatcher's thread hands control requests to the handler's channel.
class ServiceRun {
 public:
  ServiceRun(std::wstring name, ServiceHandler& handler) : name_(std::move(name)), handler_(handler) {}

  wchar_t* name() { return name_.data(); }

  // The service-main function: runs on its own thread until the service has stopped.
  void main(DWORD argc, wchar_t** argv);

  // The control handler: runs on the dispatcher's thread.
  DWORD control(DWORD code) {
    ControlRequest req{controlFrom(code), {}};
    {
      std::lock_guard lock(mu_);
      req.current = current_;
    }
    channel_.post(req);
    return NO_ERROR;
  }

 private:
  // The handler's report. A status the service manager refuses leaves nothing to do.
  void report(const ServiceStatus& status) {
    {
      std::lock_guard lock(mu_);
      current_ = status;
    }
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = stateCode(status.state);
    st.dwControlsAccepted = status.acceptsStop ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    st.dwWin32ExitCode = NO_ERROR;
    SetServiceStatus(statusHandle_, &st);
  }

  void reportStopped(const ServiceExit& exit) {
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = SERVICE_STOPPED;
    if (exit.serviceSpecific) {
      st.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
      st.dwServiceSpecificExitCode = exit.code;
    } else {
      st.dwWin32ExitCode = exit.code;
    }
    SetServiceStatus(statusHandle_, &st);
  }

  // Constant after construction.
  std::wstring name_;
  ServiceHandler& handler_;

  // Set by main() before the handler runs; used on the service-main thread only.
  SERVICE_STATUS_HANDLE statusHandle_ = nullptr;

  ServiceChannel channel_;  // has its own synchronisation

  std::mutex mu_;
  ServiceStatus current_;  // guarded by mu_: the status last reported
};

// The one run of this process, set before the dispatcher starts.
ServiceRun* theRun = nullptr;

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) { theRun->main(argc, argv); }

DWORD WINAPI controlHandler(DWORD code, DWORD, LPVOID, LPVOID context) {
  return static_cast<ServiceRun*>(context)->control(code);
}

void ServiceRun::main(DWORD argc, wchar_t** argv) {
  // Without a status handle nothing can be reported; the service manager then gives
  // up on the start by itself.
  statusHandle_ = RegisterServiceCtrlHandlerExW(name_.c_str(), &controlHandler, this);
  if (!statusHandle_) return;
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(narrow(argv[i]));
  ServiceExit exit = handler_.Execute(args, channel_, [this](const ServiceStatus& s) { report(s); });
  reportStopped(exit);
}

}  // namespace

Result<std::unique_ptr<ServiceManager>> connectServiceManager() {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return lastError();
  return std::unique_ptr<ServiceManager>(std::make_unique<WindowsServiceManager>(std::move(scm)));
}

Result<std::string> programPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return Error::wrap("finding the program's path: ", lastError());
    if (n < path.size()) return narrow(std::wstring_view(path.data(), n));
    path.resize(path.size() * 2);  // cut short: try again with more room
  }
}

// Windows file sharing, which direct capture uses, needs no set-up of its own.
std::string installAdvice() { return ""; }

// The service control manager starts a service as its own child in session 0. The
// test never mistakes a recycled process id: the service control manager runs from
// boot to shutdown, so an id it holds was never anyone else's parent.
Result<bool> startedAsService() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return Error::wrap("listing processes: ", lastError());
  KernelHandle snapshot(snap);

  auto self = findProcess(snapshot.get(), GetCurrentProcessId());
  if (!self) return self.error();
  if (!*self) return Error::make("listing processes: this process is not listed");
  DWORD parentId = (*self)->th32ParentProcessID;
  auto parent = findProcess(snapshot.get(), parentId);
  if (!parent) return parent.error();
  // A parent that has exited was not the service control manager, which never exits.
  if (!*parent || !sameName((*parent)->szExeFile, L"services.exe")) return false;
  return isServiceControlManager(parentId);
}

Result<int> runServiceDispatcher(const std::string& name, ServiceHandler& handler) {
  auto wideName = widen(name, "the service name");
  if (!wideName) return wideName.error();
  // Never freed: the service-main thread may still be returning from its last report
  // when the dispatcher returns, and the handler's tasks may post to the channel until
  // the process ends.
  theRun = new ServiceRun(std::move(*wideName), handler);
  SERVICE_TABLE_ENTRYW table[] = {{theRun->name(), &serviceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return lastError();
  return 0;  // the service manager has the handler's exit code
}

}  // namespace tarrow::cli
