/*
 * Fills a processStats snapshot of the running process from Win32 calls: working-set bytes, kernel
 * plus user CPU seconds, start time, handle count and thread count. Each field is set only when
 * its call succeeds; otherwise it keeps the processStats default.
 */
#include "server/procstats.h"

#include <windows.h>
// After windows.h.
#include <psapi.h>
#include <tlhelp32.h>

namespace tarrow::server {

namespace {

double seconds(const FILETIME& t) {  // a FILETIME counts 100-nanosecond steps
  ULARGE_INTEGER v;
  v.LowPart = t.dwLowDateTime;
  v.HighPart = t.dwHighDateTime;
  // Dividing the 100-ns ticks by 1e7 gives seconds, e.g. 25,000,000 ticks is 2.5.
  return double(v.QuadPart) / 1e7;
}

}  // namespace

processStats readProcessStats() {
  processStats s;
  HANDLE self = GetCurrentProcess();
  PROCESS_MEMORY_COUNTERS mem{};
  if (GetProcessMemoryInfo(self, &mem, sizeof mem)) s.residentBytes = mem.WorkingSetSize;
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    s.cpuSeconds = seconds(kernel) + seconds(user);
    // Subtracting this offset turns the creation time into seconds since the Unix epoch.
    s.startTime = seconds(created) - 11644473600.0;  // FILETIME counts from 1601
  }
  DWORD handles = 0;
  if (GetProcessHandleCount(self, &handles)) s.openDescriptors = handles;
  // A thread snapshot lists the threads of every process, so the loop below counts only those
  // whose owner id matches this process.
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap != INVALID_HANDLE_VALUE) {
    THREADENTRY32 te{};
    te.dwSize = sizeof te;
    DWORD pid = GetCurrentProcessId();
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te))
      if (te.th32OwnerProcessID == pid) ++s.threads;
    CloseHandle(snap);
  }
  return s;
}

}  // namespace tarrow::server
