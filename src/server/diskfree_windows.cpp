/*
 * Converts the UTF-8 path to UTF-16 and asks GetDiskFreeSpaceExW, found at run time, for the
 * space; any failure yields zeros.
 */
#include "server/diskfree.h"

#include <windows.h>

#include <string>

namespace tarrow::server {

volumeSpace diskFree(const std::string& dir) {
  if (dir.empty()) return {};
  // With no buffer this returns the UTF-16 length; MB_ERR_INVALID_CHARS makes invalid UTF-8 fail
  // it.
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, dir.data(), int(dir.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, dir.data(), int(dir.size()), wide.data(), n);
  // A NUL would cut the path the system sees, so such a path is refused.
  if (wide.find(L'\0') != std::wstring::npos) return {};
  // Looked up when called, as the rest of the program needs nothing else from kernel32.
  using fn = BOOL(WINAPI*)(LPCWSTR, PULARGE_INTEGER, PULARGE_INTEGER, PULARGE_INTEGER);
  HMODULE k32 = GetModuleHandleW(L"kernel32.dll");
  auto get = k32 ? reinterpret_cast<fn>(reinterpret_cast<void*>(GetProcAddress(k32, "GetDiskFreeSpaceExW"))) : nullptr;
  ULARGE_INTEGER avail{}, total{}, totalFree{};
  // avail is what the calling account may use, which quotas can make smaller than totalFree.
  if (!get || !get(wide.c_str(), &avail, &total, &totalFree)) return {};
  return {avail.QuadPart, total.QuadPart};
}

}  // namespace tarrow::server
