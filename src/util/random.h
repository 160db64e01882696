// Random identifiers and secrets from the system's cryptographically secure source,
// and the lower-case hexadecimal text they are written in.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tarrow {

// Two lower-case hexadecimal digits per byte.
std::string hexEncode(std::string_view bytes);
// The value of one hexadecimal digit (either case), or -1.
int hexDigit(char c);

// n random bytes; "random source: <reason>" when the source fails.
Result<std::string> randomBytes(size_t n);

// n random bytes as 2n lower-case hexadecimal digits (identifiers are written so).
Result<std::string> randomHex(size_t n);

}  // namespace tarrow
