// Test content and its digest: deterministic bytes that do not compress, and their
// SHA-256 in the store's form.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarrow::testing {

// n bytes of deterministic, incompressible-looking content.
std::string pseudoRandomBytes(size_t n, uint32_t seed);

// SHA-256 of data as 64 lower-case hexadecimal digits, as the store reports it.
std::string sha256Hex(const std::string& data);

}  // namespace tarrow::testing
