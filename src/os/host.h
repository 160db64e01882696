// The machine and the process: the host name, the interface addresses, the process's
// standard error, and its allowance of open descriptors.
//
// Thread-safety: no state; writeStderr may be called from any thread (a caller that
// needs whole lines serialises them, as the process log does).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tarrow::os {

// The machine's host name ("" when the system will not say).
std::string hostName();

// The machine's own IPv4 and IPv6 interface addresses as text, loopback ones left out.
std::vector<std::string> interfaceAddresses();

// The 4 or 16 bytes of an IPv4 or IPv6 address written as text; "" for anything else.
std::string ipAddressBytes(const std::string& text);

// Writes all of `data` to standard error as bytes; failures are dropped.
void writeStderr(std::string_view data);

// Raises the soft limit on open descriptors to the hard limit, and gives the limit now
// in force (0: none to speak of, as on Windows, where handles are bounded by memory).
Result<uint64_t> raiseDescriptorLimit();

}  // namespace tarrow::os
