// What the operating system says about this process, for the metrics: resident
// memory, CPU time, threads and open descriptors (handles on Windows).
#pragma once

#include <cstdint>

namespace tarrow::server {

struct processStats {
  uint64_t residentBytes = 0;
  double cpuSeconds = 0;  // user and system
  int64_t threads = 0;
  int64_t openDescriptors = 0;  // file descriptors here, handles on Windows
  double startTime = 0;         // seconds since 1970; 0 when unknown
};

// Each figure is 0 when the platform cannot tell it.
processStats readProcessStats();

}  // namespace tarrow::server
