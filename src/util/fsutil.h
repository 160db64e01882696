// Files as the server keeps them, on top of the platform layer (src/os). Every whole
// file the server writes goes through writeFileAtomic, so a crash at any instant leaves
// either the old file or the new one, never a half-written one.
//
// Errors name the file and the failed operation: "open /data/auth.json.tmp:
// Permission denied". Paths are the platform's (see os/path.h).
//
// Thread-safety: the functions keep no state; two writers of the same path must be
// serialised by their caller (they share the "<path>.tmp" name).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "os/dir.h"
#include "os/error.h"
#include "os/file.h"
#include "os/fs.h"
#include "os/path.h"
#include "util/error.h"

namespace tarrow {

using os::cleanPath;
using os::joinPath;
using os::makeDirs;
using os::syncDir;
using os::tempDir;

// Owns a descriptor opened outside the platform layer: closed at the end of its scope
// unless closed or released before. Kept for the callers that still open files with
// open(2); everything else uses os::File.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) os::closeDescriptor(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  // Closes now and reports the result (a deferred write error can show up here).
  int close() { return os::closeDescriptor(std::exchange(fd_, -1)); }
  // Hands the descriptor over; it is no longer closed here.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Writes `data` to "<path>.tmp" (created or truncated, then given exactly `mode`),
// syncs it, renames it over `path` and syncs the directory. On failure the ".tmp" file
// is removed and `path` keeps its earlier content. An error from the final directory
// sync means the new content is in place but may not survive a crash.
Error writeFileAtomic(const std::string& path, std::string_view data, os::Mode mode);

// Writes `data` to `path` in place (created or truncated) with exactly `mode`, whatever
// the umask or an earlier mode of the file, and syncs it. The mode is set before
// anything is written, so the new contents are never readable beyond it.
Error writeFileSynced(const std::string& path, std::string_view data, os::Mode mode);

// The whole content of a file. A missing file gives an error whose cause is ErrNotExist.
Result<std::string> readFile(const std::string& path);

// Writes all of `data` to the descriptor `fd` (see Fd), finishing short writes and
// retrying interrupted ones. `path` names the file in the error. When `written` is
// given it receives the number of bytes written, also on failure.
inline Error writeAll(int fd, std::string_view data, const std::string& path, size_t* written = nullptr) {
  return os::writeDescriptor(fd, data, path, written);
}

}  // namespace tarrow
