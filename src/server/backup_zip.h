// A zip archive written straight onto a stream that cannot seek (a response body):
// each entry Deflate-compressed, its CRC and sizes in a data descriptor after the
// data, no modification time (DOS date and time zero, no extra timestamp fields), and
// the central directory at the end. Memory stays at two small buffers and one
// compressor whatever the size of an entry. Zip64 fields are written only where a
// size or offset needs them.
//
// Thread-safety: one writer belongs to one task.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "os/file.h"
#include "util/error.h"

namespace tarrow::server {

class zipStreamWriter {
 public:
  // Receives the archive's bytes in order; returns false when they can no longer be
  // delivered (the client went away).
  using Sink = std::function<bool(const char* data, size_t n)>;

  explicit zipStreamWriter(Sink sink) : sink_(std::move(sink)) {}

  // Adds an entry from the open file, `size` bytes of it from where it stands (fewer
  // when the file ends sooner).
  Error addFile(const std::string& name, os::File& file, uint64_t size);
  Error addBytes(const std::string& name, std::string_view data);
  // Writes the central directory; the archive is complete afterwards.
  Error finish();

  // Entries of at least this many bytes carry zip64 sizes (set low to test them).
  uint64_t TEST_zip64From = 0xF0000000;

 private:
  struct entry {
    std::string name;
    uint32_t crc = 0;
    uint64_t csize = 0, usize = 0, offset = 0;
    bool zip64 = false;
  };
  // Streams one entry: `next` fills a buffer and returns the count, 0 at the end.
  Error add(const std::string& name, uint64_t size, const std::function<Result<size_t>(char*, size_t)>& next);
  Error put(std::string_view bytes);

  Sink sink_;
  uint64_t offset_ = 0;  // bytes delivered so far
  std::vector<entry> entries_;
};

}  // namespace tarrow::server
