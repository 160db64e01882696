// Small helpers that let the unit tests do what they need of the process on every
// platform: set and clear environment variables (and re-read the time zone), make a
// scratch directory, capture standard error, tell whether modes keep the process out.
// Files and directories themselves go through the platform layer.
//
// Thread-safety: none; the environment and standard error belong to the whole process,
// so a test that changes them must not run beside another that reads them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <io.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "os/dir.h"
#include "os/file.h"
#include "os/path.h"
#include "util/error.h"

namespace tarrow::testing {

inline std::optional<std::string> getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Sets (or with nullopt removes) an environment variable of this process.
inline void setEnv(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // An empty value removes the variable there.
  _putenv_s(name.c_str(), value ? value->c_str() : "");
#else
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
#endif
}

// Makes the C library read TZ again.
inline void reloadTimeZone() {
#ifdef _WIN32
  _tzset();
#else
  tzset();
#endif
}

// Sets TZ (nullopt: removes it) for the life of the object and puts the old value back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::optional<std::string>& tz) : saved_(getEnv("TZ")) { set(tz); }
  ~ScopedTimeZone() { set(saved_); }
  void set(const std::optional<std::string>& tz) {
    setEnv("TZ", tz);
    reloadTimeZone();
  }

 private:
  std::optional<std::string> saved_;
};

// The umask for the life of the object (Windows has none: nothing to do there).
class ScopedUmask {
 public:
  explicit ScopedUmask(unsigned mask) {
#ifndef _WIN32
    old_ = ::umask(static_cast<mode_t>(mask));
#else
    (void)mask;
#endif
  }
  ~ScopedUmask() {
#ifndef _WIN32
    ::umask(static_cast<mode_t>(old_));
#endif
  }

 private:
  unsigned old_ = 0;
};

// Whether this Windows build runs under wine, which keeps no access lists of its own.
inline bool underWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
  return false;
#endif
}

// Why the modes a file is given may not read back as given ("" when they do): wine keeps
// no access lists, so a private mode does not show there.
inline std::string whyModesDoNotShow() { return underWine() ? "wine keeps no access lists" : ""; }

// Why a directory without write permission would not keep this process from writing
// into it ("" when it would): root passes over modes here, and Windows has no modes.
inline std::string whyModesDoNotBind() {
#ifdef _WIN32
  return "Windows has no file modes";
#else
  return ::geteuid() == 0 ? "root writes into read-only directories" : "";
#endif
}

// A fresh directory in `parent` (the system's temporary one by default) whose name
// starts with `prefix`; "" when it cannot be made.
inline std::string makeScratchDir(const std::string& prefix, const std::string& parent = os::tempDir()) {
  std::random_device rd;
  for (int i = 0; i < 10; ++i) {
    std::string dir = os::joinPath(parent, prefix + std::to_string(rd()) + std::to_string(rd()));
    if (!os::makeDir(dir, 0755)) return dir;
  }
  return "";
}

// The names in a directory as UTF-8, sorted; none when it cannot be read.
inline std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (Result<std::vector<os::DirEntry>> entries = os::listDir(dir))
    for (os::DirEntry& e : *entries) out.push_back(std::move(e.name));
  std::sort(out.begin(), out.end());
  return out;
}

// Reads up to `n` bytes at `offset` of the file open as the descriptor `fd`, as pread
// does: the count, or -1.
inline long long readDescriptorAt(int fd, char* buf, size_t n, int64_t offset) {
#ifdef _WIN32
  if (::_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
  return ::_read(fd, buf, static_cast<unsigned>(n));
#else
  return ::pread(fd, buf, n, offset);
#endif
}

// Standard error sent to the file `path` for the life of the object (the descriptor 2
// here, the process's standard error handle on Windows, where the layer writes).
class StderrCapture {
 public:
  explicit StderrCapture(const std::string& path) {
    Result<os::File> f = os::create(path, {.read = true});
    if (!f.ok()) return;
    file_ = std::move(*f);
#ifdef _WIN32
    saved_ = GetStdHandle(STD_ERROR_HANDLE);
    SetStdHandle(STD_ERROR_HANDLE, file_.native());
#else
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(file_.native(), 2);
#endif
  }
  ~StderrCapture() { stop(); }
  bool ok() const { return file_.isOpen(); }
  // Puts standard error back; the file keeps what was written.
  void stop() {
    if (!file_.isOpen()) return;
#ifdef _WIN32
    SetStdHandle(STD_ERROR_HANDLE, saved_);
#else
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
#endif
    file_.close();
  }

 private:
  os::File file_;
#ifdef _WIN32
  HANDLE saved_ = nullptr;
#else
  int saved_ = -1;
#endif
};

}  // namespace tarrow::testing
