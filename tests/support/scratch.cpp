/*
 * Scratch space for tests: ScratchDir makes a uniquely named directory under the temporary one and
 * removes its whole tree on destruction. SmallTmpfs mounts a size-limited tmpfs over its own
 * ScratchDir, keeping the mount error in why_ instead of failing.
 */
#include "support/scratch.h"

#include <stdexcept>

#ifdef __linux__
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#endif

#include "os/dir.h"
#include "os/file.h"
#include "os/volume.h"
#include "util/fsutil.h"

namespace tarrow::testing {

ScratchDir::ScratchDir() {
  Result<std::string> dir = os::makeTempDir(os::tempDir(), "tarrow-test-");
  if (!dir) throw std::runtime_error(dir.error().message());
  path_ = *dir;
}

ScratchDir::~ScratchDir() { (void)os::removeAll(path_); }

SmallTmpfs::SmallTmpfs(size_t bytes) {
#ifdef __linux__
  std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, opts.c_str()) == 0)
    mounted_ = true;
  else
    why_ = std::string("mount -t tmpfs: ") + std::strerror(errno);
#else
  (void)bytes;
  why_ = "no tmpfs on this platform";
#endif
}

SmallTmpfs::~SmallTmpfs() {
#ifdef __linux__
  // MNT_DETACH unmounts even while files are open; this body runs before dir_ is destroyed, so the
  // mount is gone before the directory is removed.
  if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
#endif
}

void SmallTmpfs::fill() const {
  Result<os::File> f = os::create(dir_ / "filler", {.mode = 0644, .how = os::CreateMode::Keep, .append = true});
  if (!f) return;
  const std::string block(4096, 'f');
  // The last pages: ever smaller writes until not one byte fits.
  for (size_t n = block.size(); n > 0;)
    if (f->write(std::string_view(block.data(), n))) n /= 2;
}

uint64_t SmallTmpfs::freeBytes() const {
  Result<os::VolumeSpace> v = os::volumeSpace(dir_.path());
  // Also 0 when the query fails.
  return v ? v->available : 0;
}

std::string readWholeFile(const std::string& path) {
  Result<std::string> r = readFile(path);
  return r ? *r : std::string();
}

}  // namespace tarrow::testing
