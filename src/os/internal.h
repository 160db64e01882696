// What the portable parts of the layer ask of each platform half. Not for use outside
// src/os.
#pragma once

#include <cstdint>
#include <ctime>

#include "os/calendar.h"
#include "os/file.h"
#include "util/error.h"

namespace tarrow::os::internal {

// Copies `in` from its position to its end into `out` inside the kernel, where the
// platform and both file systems allow it. False, with nothing written, when they do
// not and the caller must copy through a buffer.
Result<bool> copyInKernel(File& in, File& out);

// The calendar of a broken-down local time of the moment `secs`.
Calendar calendarOf(const struct tm& tm, int64_t secs);

}  // namespace tarrow::os::internal
