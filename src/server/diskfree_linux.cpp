/*
 * Reads the volume's space with statvfs, counting free blocks available to unprivileged users.
 */
#include "server/diskfree.h"

#include <sys/statvfs.h>

namespace tarrow::server {

volumeSpace diskFree(const std::string& dir) {
  if (dir.empty() || dir.find('\0') != std::string::npos) return {};
  struct statvfs st;
  if (::statvfs(dir.c_str(), &st) != 0) return {};
  // Block counts are in f_frsize units; a zero there falls back to f_bsize.
  uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  return {uint64_t(st.f_bavail) * unit, uint64_t(st.f_blocks) * unit};
}

}  // namespace tarrow::server
