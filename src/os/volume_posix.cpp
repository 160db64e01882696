/*
 * Asks statvfs for the volume's space and turns both block counts into bytes.
 */
#include "os/volume.h"

#include <sys/statvfs.h>

#include "os/error.h"

namespace tarrow::os {

Result<VolumeSpace> volumeSpace(const std::string& dir) {
  struct statvfs st;
  if (::statvfs(dir.c_str(), &st) != 0) return lastError("statfs", dir);
  // Both counts are in f_frsize units; a zero f_frsize falls back to f_bsize.
  const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  return VolumeSpace{static_cast<uint64_t>(st.f_bavail) * unit, static_cast<uint64_t>(st.f_blocks) * unit};
}

}  // namespace tarrow::os
