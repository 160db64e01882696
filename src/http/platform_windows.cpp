#include "http/platform.h"

namespace tarrow::http {

// Sockets are handles, bounded by memory rather than a per-process table.
size_t connectionsForDescriptorLimit() { return 60000; }

// A broken connection is an error return on this system, never a signal.
void ignoreBrokenPipe() {}

}  // namespace tarrow::http
