// Windows child processes: CreateProcessW with a command line quoted so that the
// program's argument parser gives back exactly the argument list, one pipe for both
// output streams, NUL (or a pipe holding the caller's input) as standard input. Tools
// come from the system directory.
#include "util/process.h"

#include <windows.h>

#include <memory>
#include <string>

namespace tarrow {

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

Error winError(const std::string& op, const std::string& what, DWORD code) {
  wchar_t* msg = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 code, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string text = msg ? narrow(msg) : "error " + std::to_string(code);
  if (msg) LocalFree(msg);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return Error::make(op + " " + what + ": " + text);
}

// A job object for the server's children, made at the first use and held for the life
// of the process: closing it (the process ending, however) kills every child in it.
HANDLE serverJob() {
  static HANDLE job = [] {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    if (!j) return HANDLE{nullptr};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(j);
      return HANDLE{nullptr};
    }
    return j;
  }();
  return job;
}

}  // namespace

Result<ProcessResult> runProcess(const std::vector<std::string>& argv, const std::string& input) {
  if (argv.empty()) return Error::make("run: no program given");
  if (input.size() > kMaxProcessInput) return Error::make("run " + argv[0] + ": standard input too long");
  std::wstring cmd = widen(windowsCommandLine(argv));

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return winError("pipe for", argv[0], GetLastError());
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  // Standard input: NUL, or the read end of a pipe that holds the whole input (it fits
  // the pipe's buffer, so writing it never waits for the program).
  HANDLE nul = INVALID_HANDLE_VALUE, inputEnd = nullptr;
  if (input.empty()) {
    nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  } else if (CreatePipe(&nul, &inputEnd, &inherit, static_cast<DWORD>(kMaxProcessInput))) {
    SetHandleInformation(inputEnd, HANDLE_FLAG_INHERIT, 0);
    DWORD wrote = 0;
    WriteFile(inputEnd, input.data(), static_cast<DWORD>(input.size()), &wrote, nullptr);
    CloseHandle(inputEnd);
  } else {
    nul = INVALID_HANDLE_VALUE;
  }

  // Only these two handles go to the child, so that a pipe of another run started at the
  // same moment is never held open by this child (its reader would wait for our exit).
  HANDLE inherited[2] = {nul, writeEnd};
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  auto attrBuf = std::make_unique<char[]>(attrSize);  // suitably aligned for the list
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.get());
  bool listed = nul != INVALID_HANDLE_VALUE && InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
                UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                          nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul;
  si.StartupInfo.hStdOutput = writeEnd;
  si.StartupInfo.hStdError = writeEnd;
  si.lpAttributeList = listed ? attrs : nullptr;
  PROCESS_INFORMATION pi{};
  std::wstring app = widen(argv[0]);
  BOOL started = listed && CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                                          CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                          nullptr, &si.StartupInfo, &pi);
  DWORD startErr = GetLastError();
  if (listed) DeleteProcThreadAttributeList(attrs);
  CloseHandle(writeEnd);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!started) {
    CloseHandle(readEnd);
    return winError("start", argv[0], startErr);
  }
  // The tool dies with the server: it runs in the server's job, which kills what it
  // holds when its last handle (the server's) closes.
  if (HANDLE job = serverJob()) AssignProcessToJobObject(job, pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);

  ProcessResult out;
  char buf[16384];
  DWORD n = 0;
  while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) out.output.append(buf, n);
  CloseHandle(readEnd);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  out.exitCode = static_cast<int>(code);
  return out;
}

int currentProcessId() { return static_cast<int>(GetCurrentProcessId()); }

bool processRunning(int pid) {
  if (pid <= 0) return false;
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;  // there, but not ours to open
  bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

Result<std::string> findProgram(const std::string& name) {
  if (name.empty() || name.find_first_of("/\\:") != std::string::npos) return ErrProgramNotFound;
  wchar_t dir[MAX_PATH];
  UINT len = GetSystemDirectoryW(dir, MAX_PATH);
  if (len == 0 || len >= MAX_PATH) return ErrProgramNotFound;
  std::wstring path = std::wstring(dir, len) + L"\\" + widen(name);
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) return ErrProgramNotFound;
  return narrow(path);
}

}  // namespace tarrow
