// Zip archives built byte by byte for tests: stored (uncompressed) entries with any
// name, including the hostile ones a zip library would refuse to write ("../x.cab",
// "/abs/x.msu"), and sizes in the headers that may lie about the data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarrow::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  // The uncompressed size the headers state (beyond 32 bits in a zip64 field); -1: the
  // real one.
  int64_t declaredSize = -1;
};

// A whole zip file: local headers and data in the given order, then the central
// directory in the same order.
std::string makeZip(const std::vector<ZipEntry>& entries);

}  // namespace tarrow::testing
