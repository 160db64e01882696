/*
 * POSIX side of the file-system layer: each function is one system call on its path, reported with
 * the operation and path. internal::infoOf turns a struct stat into Info for File::info and stat.
 * internal::copyInKernel lets copyFile copy with copy_file_range on Linux.
 */
#include "os/fs.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/error.h"
#include "os/internal.h"
#include "os/internal_posix.h"

namespace tarrow::os {

namespace internal {

Info infoOf(const struct ::stat& st) {
  Info i;
  i.kind = S_ISREG(st.st_mode) ? Kind::Regular : S_ISDIR(st.st_mode) ? Kind::Directory
         : S_ISLNK(st.st_mode) ? Kind::Link : Kind::Other;
  i.size = static_cast<int64_t>(st.st_size);
  // st_blocks counts 512-byte units whatever the volume's block size; for example, 8 blocks are
  // 4096 bytes allocated.
  i.allocated = static_cast<int64_t>(st.st_blocks) * 512;
  i.links = static_cast<int64_t>(st.st_nlink);
  i.modifiedNanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  i.changedNanos = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
  i.mode = static_cast<Mode>(st.st_mode & 07777);
  i.id.volume = static_cast<uint64_t>(st.st_dev);
  i.id.index[0] = static_cast<uint64_t>(st.st_ino);
  return i;
}

}  // namespace internal

Result<Info> stat(const std::string& path) {
  struct ::stat st;
  // lstat describes a last link itself rather than following it.
  if (::lstat(path.c_str(), &st) != 0) return lastError("stat", path);
  return internal::infoOf(st);
}

Error replaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return lastError("rename " + from, to);
  return {};
}

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return lastError("remove", path);
  return {};
}

Error hardLink(const std::string& existing, const std::string& link) {
  if (::link(existing.c_str(), link.c_str()) != 0) return lastError("link " + existing, link);
  return {};
}

Result<bool> sameFile(const std::string& a, const std::string& b) {
  struct ::stat sa, sb;
  // stat follows links here, so a link and its target count as the same file.
  if (::stat(a.c_str(), &sa) != 0) return lastError("stat", a);
  if (::stat(b.c_str(), &sb) != 0) return lastError("stat", b);
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Error setMode(const std::string& path, Mode mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return lastError("chmod", path);
  return {};
}

Result<bool> isPrivate(const std::string& path) {
  Result<Info> i = stat(path);
  if (!i) return i.error();
  // 077 covers every group and other bit: 0600 and 0700 are private, while 0640 is not.
  return (i->mode & 077) == 0;
}

namespace internal {

Result<bool> copyInKernel(File& in, File& out) {
#ifdef __linux__
  bool started = false;
  for (;;) {
    // Null offsets use and advance each descriptor's own position, up to 1 GiB per call, until 0
    // marks the source's end.
    ssize_t n = ::copy_file_range(in.native(), nullptr, out.native(), nullptr, 1 << 30, 0);
    if (n > 0) {
      started = true;
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    // Before any byte moved, these codes mean the kernel cannot copy between these files, and
    // false lets copyFile fall back to its buffer loop from the start. After bytes have moved, any
    // failure is an error.
    if (!started && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                     errno == EBADF || errno == EPERM))
      return false;
    return lastError("copy " + in.path(), out.path());
  }
#else
  (void)in, (void)out;
  return false;
#endif
}

}  // namespace internal
}  // namespace tarrow::os
