#include "os/volume.h"

#include "os/error.h"
#include "os/windows_internal.h"

namespace tarrow::os {

Result<VolumeSpace> volumeSpace(const std::string& dir) {
  Result<std::wstring> wide = win::widen(dir, "statfs");
  if (!wide) return wide.error();
  if (wide->empty()) return systemError("statfs", dir, ERROR_PATH_NOT_FOUND);
  for (wchar_t& c : *wide)
    if (c == L'/') c = L'\\';
  // A share's root must end in a backslash ("\\server\share\"); any directory may.
  if (wide->back() != L'\\') *wide += L'\\';
  // Looked up when called, as the rest of the program needs nothing else from kernel32
  // at load time for it.
  using fn = BOOL(WINAPI*)(LPCWSTR, PULARGE_INTEGER, PULARGE_INTEGER, PULARGE_INTEGER);
  HMODULE k32 = GetModuleHandleW(L"kernel32.dll");
  auto get = k32 ? reinterpret_cast<fn>(reinterpret_cast<void*>(GetProcAddress(k32, "GetDiskFreeSpaceExW"))) : nullptr;
  if (!get) return systemError("statfs", dir, ERROR_PROC_NOT_FOUND);
  ULARGE_INTEGER avail{}, total{}, totalFree{};
  if (!get(wide->c_str(), &avail, &total, &totalFree)) return lastError("statfs", dir);
  return VolumeSpace{avail.QuadPart, total.QuadPart};
}

}  // namespace tarrow::os
