/*
 * Implements the directory primitives with wide-character Win32 calls. Each path first goes
 * through win::longPath, whose error is returned unchanged. Failures go through lastError, so
 * Windows codes map to ErrNotExist and ErrExist. A private mode attaches a private ACL at
 * creation, listing uses a FindFirstFileExW wildcard search, and absolutePath and tempDir use the
 * system's path functions before cleaning the result.
 */
#include "os/dir.h"

#include <optional>

#include "os/error.h"
#include "os/path.h"
#include "os/windows_internal.h"

namespace tarrow::os {

Error makeDir(const std::string& path, Mode mode) {
  Result<std::wstring> wide = win::longPath(path, "mkdir");
  if (!wide) return wide.error();
  std::optional<win::PrivateAcl> acl;
  // Only a private mode builds an ACL; otherwise null attributes give the directory the default
  // security descriptor.
  if (win::isPrivateMode(mode)) {
    Result<win::PrivateAcl> a = win::PrivateAcl::make(true);
    if (!a) return a.error();
    acl.emplace(std::move(*a));
  }
  if (!CreateDirectoryW(wide->c_str(), acl ? acl->attributes() : nullptr)) return lastError("mkdir", path);
  return {};
}

Result<std::vector<DirEntry>> listDir(const std::string& path) {
  Result<std::wstring> wide = win::longPath(path, "open");
  if (!wide) return wide.error();
  std::wstring pattern = *wide;
  // The search pattern is the directory plus a backslash and an asterisk; a path already ending in
  // a backslash, such as a drive root, does not get a second one.
  if (pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  std::vector<DirEntry> out;
  if (h == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return out;  // empty (a volume root has no "." entry)
    return lastError("open", path);
  }
  do {
    std::wstring_view name = fd.cFileName;
    // In a do-while, continue jumps to the loop condition, so FindNextFileW still advances past
    // these entries.
    if (name == L"." || name == L"..") continue;
    // The reparse-point bit is tested first, so a junction or a directory symlink is reported as a
    // Link and removeAll does not descend into it.
    Kind kind = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? Kind::Link
                : (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)   ? Kind::Directory
                                                                     : Kind::Regular;
    out.push_back({win::narrow(name), kind});
  } while (FindNextFileW(h, &fd));
  // A complete listing ends with ERROR_NO_MORE_FILES; any other code left by FindNextFileW means
  // the read failed.
  DWORD code = GetLastError();
  FindClose(h);
  if (code != ERROR_NO_MORE_FILES) return systemError("read", path, code);
  return out;
}

Error removeDir(const std::string& path) {
  Result<std::wstring> wide = win::longPath(path, "remove");
  if (!wide) return wide.error();
  if (!RemoveDirectoryW(wide->c_str())) return lastError("remove", path);
  return {};
}

// A rename or a creation is durable once the file itself is flushed (FlushFileBuffers
// and MOVEFILE_WRITE_THROUGH); a directory cannot be flushed on its own.
// FlushFileBuffers of each file is what makes it durable there; a missing directory is
// still an error, as on POSIX.
Error syncDir(const std::string& path) {
  Result<std::wstring> wide = win::longPath(path, "open");
  if (!wide) return wide.error();
  const DWORD attrs = GetFileAttributesW(wide->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return lastError("open", path);
  // A plain file at the path is still an error, reported with ERROR_DIRECTORY.
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return systemError("open", path, ERROR_DIRECTORY);
  return {};
}

Result<std::string> absolutePath(const std::string& path) {
  // An empty path stands for the working directory.
  Result<std::wstring> wide = win::widen(path.empty() ? std::string(".") : path, "abs");
  if (!wide) return wide.error();
  // The first call returns the size needed, including the terminating null. The second call
  // returns the length without it, for example 5 and then 4 for C:\a, so the resize drops the
  // null.
  DWORD n = GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
  if (n == 0) return lastError("abs", path);
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(wide->c_str(), n, full.data(), nullptr);
  if (n == 0) return lastError("abs", path);
  full.resize(n);
  return cleanPath(win::narrow(full));
}

std::string tempDir() {
  wchar_t buf[MAX_PATH + 2];
  // GetTempPathW returns the length without the null, or the size it needs when the buffer is too
  // small; zero or a result above the buffer size means there is no usable path.
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH + 1) {
    n = GetWindowsDirectoryW(buf, MAX_PATH);
    // When even the Windows folder cannot be found, the fixed default is returned uncleaned.
    if (n == 0 || n > MAX_PATH) return "C:\\Windows\\Temp";
    return joinPath(win::narrow(std::wstring_view(buf, n)), "Temp");
  }
  return cleanPath(win::narrow(std::wstring_view(buf, n)));
}

}  // namespace tarrow::os
