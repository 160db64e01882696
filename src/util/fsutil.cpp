#include "util/fsutil.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace tarrow {

namespace {

// Writes and syncs the temporary file; the caller removes it on failure.
Error writeTemp(const std::string& tmp, std::string_view data, mode_t mode) {
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return osError("open", tmp, errno);
  if (::fchmod(fd.get(), mode) != 0) return osError("chmod", tmp, errno);
  if (Error e = writeAll(fd.get(), data, tmp)) return e;
  if (::fsync(fd.get()) != 0) return osError("sync", tmp, errno);
  if (fd.close() != 0) return osError("close", tmp, errno);
  return {};
}

std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp";
  Error err = writeTemp(tmp, data, mode);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0)
    err = osError("rename " + tmp, path, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  return syncDir(dirOf(path));
}

Result<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    int errnum = errno;
    Error e = osError("open", path, errnum);
    return errnum == ENOENT ? Error::wrapped(e.message(), ErrNotExist) : e;
  }
  std::string out;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
    out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Error makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return osError("mkdir", path, ENOENT);
  // Each prefix that ends before a slash, then the whole path.
  std::vector<std::string> steps;
  for (size_t i = 1; i < path.size(); ++i)
    if (path[i] == '/' && path[i - 1] != '/') steps.push_back(path.substr(0, i));
  steps.push_back(path);
  for (const std::string& dir : steps) {
    if (::mkdir(dir.c_str(), mode) == 0) continue;
    int errnum = errno;
    if (errnum == EEXIST && isDir(dir)) continue;
    return osError("mkdir", dir, errnum == EEXIST ? ENOTDIR : errnum);
  }
  return {};
}

std::string tempDir() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : p.string();
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." parts of a relative path
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.size() > dotdots)
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part), ++dotdots;
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return cleanPath(joined);
}

Error syncDir(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return osError("open", path, errno);
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return osError("sync", path, errno);
  return {};
}

Error writeAll(int fd, std::string_view data, const std::string& path, size_t* written) {
  size_t done = 0;
  Error err;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = osError("write", path, errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written) *written = done;
  return err;
}

}  // namespace tarrow
