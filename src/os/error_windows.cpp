/*
 * Implements the error conversion on Windows for two kinds of codes. osError takes C runtime errno
 * values and uses strerror. systemError takes Win32 codes and uses the system's message text. Both
 * put the operation and the path first and attach ErrNotExist, ErrExist or ErrNoSpace for the
 * codes callers branch on.
 */
#include "os/error.h"

#include <cerrno>
#include <cstring>

#include "os/windows_internal.h"

namespace tarrow {

// Takes C runtime errno values, not GetLastError codes; only ENOENT, EEXIST and ENOSPC get causes.
Error osError(const std::string& op, const std::string& path, int errnum) {
  std::string msg = op;
  if (!path.empty()) msg += " " + path;
  msg += ": ";
  msg += std::strerror(errnum);
  switch (errnum) {
    case ENOENT: return Error::wrapped(std::move(msg), ErrNotExist);
    case EEXIST: return Error::wrapped(std::move(msg), ErrExist);
    case ENOSPC: return Error::wrapped(std::move(msg), ErrNoSpace);
    default: return Error::make(std::move(msg));
  }
}

namespace os {

Error systemError(const std::string& op, const std::string& path, unsigned long code) {
  std::string msg = op;
  if (!path.empty()) msg += " " + path;
  msg += ": ";
  wchar_t* text = nullptr;
  // FormatMessageW allocates the text, which is freed below with LocalFree, and returns its length
  // in characters, or 0 when the code has no message.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                           reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::string said = n ? win::narrow(std::wstring_view(text, n)) : std::string();
  if (text) LocalFree(text);
  // System messages end in a period and CR LF; trimming makes them read like strerror text, so
  // "Access is denied.\r\n" becomes "Access is denied".
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == ' ' || said.back() == '.'))
    said.pop_back();
  // Without a message text, the number itself is shown.
  msg += said.empty() ? "system error " + std::to_string(code) : said;
  switch (code) {
    // A missing directory along the path counts as a missing file, so both codes give ErrNotExist.
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return Error::wrapped(std::move(msg), ErrNotExist);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return Error::wrapped(std::move(msg), ErrExist);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case 1295:  // ERROR_DISK_QUOTA_EXCEEDED return Error::wrapped(std::move(msg), ErrNoSpace);
    default: return Error::make(std::move(msg));
  }
}

// The code is read at this point, so lastError must be called right after the failing call, before
// any other call can replace the thread's last error.
Error lastError(const std::string& op, const std::string& path) { return systemError(op, path, GetLastError()); }

}  // namespace os
}  // namespace tarrow
