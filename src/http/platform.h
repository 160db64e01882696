// The little of the transport that differs between systems.
#pragma once

#include <cstddef>

namespace tarrow::http {

// Connections the process can hold open, from its descriptor limit, keeping some for
// files and the log.
size_t connectionsForDescriptorLimit();

// A peer that goes away while we write must give an error, not end the process.
void ignoreBrokenPipe();

}  // namespace tarrow::http
