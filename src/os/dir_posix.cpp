/*
 * Implements the directory primitives on POSIX calls. mkdir and rmdir failures go through
 * lastError, so ENOENT and EEXIST become the causes callers test. Listing uses the dirent types
 * and asks stat only when the file system leaves them unknown. Absolute paths and the temporary
 * directory come from std::filesystem.
 */
#include "os/dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "os/error.h"
#include "os/path.h"

namespace tarrow::os {

Error makeDir(const std::string& path, Mode mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return lastError("mkdir", path);
  return {};
}

Result<std::vector<DirEntry>> listDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return lastError("open", path);
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on failure; clearing errno before each call tells the
  // two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry de{name, Kind::Other};
    switch (e->d_type) {
      case DT_REG: de.kind = Kind::Regular; break;
      case DT_DIR: de.kind = Kind::Directory; break;
      case DT_LNK: de.kind = Kind::Link; break;
      case DT_UNKNOWN:
        // Some file systems leave d_type unknown; if this stat also fails, the entry stays Other.
        if (Result<Info> i = stat(joinPath(path, name))) de.kind = i->kind;
        break;
      default: break;
    }
    out.push_back(std::move(de));
    errno = 0;
  }
  // The error is saved before closedir, which may overwrite errno.
  int errnum = errno;
  ::closedir(d);
  if (errnum != 0) return systemError("read", path, errnum);
  return out;
}

Error removeDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return lastError("remove", path);
  return {};
}

Error syncDir(const std::string& path) {
  // O_DIRECTORY makes a non-directory fail here at open rather than later at the sync.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return lastError("open", path);
  File dir(fd, path);
  return dir.sync();
}

Result<std::string> absolutePath(const std::string& path) {
  // An absolute path is only cleaned, and the working directory is not consulted.
  if (isAbsolutePath(path)) return cleanPath(path);
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return systemError("getcwd", "", static_cast<unsigned long>(ec.value()));
  return joinPath(cwd.string(), path);
}

std::string tempDir() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : p.string();
}

}  // namespace tarrow::os
