// What the POSIX files of the layer share. Only for src/os/*_posix.cpp.
#pragma once

#include <sys/stat.h>

#include "os/file.h"

namespace tarrow::os::internal {

// The layer's Info of a stat record.
Info infoOf(const struct ::stat& st);

}  // namespace tarrow::os::internal
