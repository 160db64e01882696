/*
 * Asks the platform layer for a directory's volume space; an empty path, embedded NUL or failed
 * query yields zeros.
 */
#include "server/diskfree.h"

#include "os/volume.h"

namespace tarrow::server {

volumeSpace diskFree(const std::string& dir) {
  if (dir.empty() || dir.find('\0') != std::string::npos) return {};
  Result<os::VolumeSpace> s = os::volumeSpace(dir);
  if (!s) return {};
  return {s->available, s->total};
}

}  // namespace tarrow::server
