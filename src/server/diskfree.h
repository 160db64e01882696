// The free and total space of the volume that holds a directory, as the server reports
// and checks it (the platform layer asks the system: os/volume.h).
#pragma once

#include <cstdint>
#include <string>

namespace tarrow::server {

struct volumeSpace {
  uint64_t freeBytes = 0;   // available to the server's account
  uint64_t totalBytes = 0;  // the volume's size
};

// Both numbers are 0 when the path cannot be passed to the platform or the query fails.
volumeSpace diskFree(const std::string& dir);

}  // namespace tarrow::server
