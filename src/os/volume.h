// The space of the volume that holds a directory, local or on a network share (a UNC
// path on Windows, queried with GetDiskFreeSpaceExW).
//
// Thread-safety: no state.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"

namespace tarrow::os {

struct VolumeSpace {
  uint64_t available = 0;  // bytes the calling account may still write
  uint64_t total = 0;      // the size of the volume
};

// The space of the volume holding `dir` (which must exist).
Result<VolumeSpace> volumeSpace(const std::string& dir);

}  // namespace tarrow::os
