// Files and directories as the server keeps them. Every whole file the server writes
// goes through writeFileAtomic, so a crash at any instant leaves either the old file
// or the new one, never a half-written one.
//
// Errors name the file and the failed operation: "open /data/auth.json.tmp:
// Permission denied". Paths are POSIX paths.
//
// Thread-safety: the functions keep no state; two writers of the same path must be
// serialised by their caller (they share the "<path>.tmp" name).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace tarrow {

// Owns a file descriptor: closed at the end of its scope unless closed or released
// before.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  // Closes now and reports the result (a deferred write error can show up here).
  int close() { return ::close(std::exchange(fd_, -1)); }
  // Hands the descriptor over; it is no longer closed here.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The cause of the error readFile returns for a missing file or directory:
// err.is(ErrNotExist).
inline const Error ErrNotExist = Error::make("file does not exist");

// Writes `data` to "<path>.tmp" (created or truncated, then given exactly `mode`),
// syncs it, renames it over `path` and syncs the directory. On failure the ".tmp" file
// is removed and `path` keeps its earlier content. An error from the final directory
// sync means the new content is in place but may not survive a crash.
Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The whole content of a file. A missing file gives an error whose cause is ErrNotExist.
Result<std::string> readFile(const std::string& path);

// Creates `path` and its missing parents (each with `mode`, less the umask). An
// existing directory is fine; an existing non-directory on the way is an error.
Error makeDirs(const std::string& path, mode_t mode = 0755);

// Joins two path parts with one slash and cleans the result lexically: "a/" + "b" is
// "a/b", "./a" + "../b" is "b". An empty part is skipped; both empty give "".
std::string joinPath(std::string_view a, std::string_view b);

// The shortest lexical equivalent of `path`: repeated slashes made one, "." parts
// dropped, ".." removing the part before it (at the root it is dropped; a relative
// path keeps leading ".."), no trailing slash. "" becomes ".".
std::string cleanPath(std::string_view path);

// The system's temporary directory ("/tmp" when it cannot be determined).
std::string tempDir();

// Writes all of `data` to `fd`, finishing short writes and retrying interrupted ones.
// `path` names the file in the error. When `written` is given it receives the number
// of bytes written, also on failure.
Error writeAll(int fd, std::string_view data, const std::string& path, size_t* written = nullptr);

// Flushes a directory's entries (a rename or a creation in it) to disk. A file system
// that cannot sync a directory at all (EINVAL: some network and FUSE file systems) is
// not an error.
Error syncDir(const std::string& path);

}  // namespace tarrow
