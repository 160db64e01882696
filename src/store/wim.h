// What Windows is inside a WIM file: its header (compression, boot index) and the
// XML data the file carries about each of its images (edition, product, architecture,
// build, languages, sizes). The store reads it when an image file is put in place or
// changed, and keeps it in the image's entry.
//
// The file is outside input: every offset and length in the header is checked against
// the file's size before it is used, the XML data is read only up to kMaxWimXML, and
// its nesting is bounded before it is parsed. A damaged file gives an error, never a
// partial result.
//
// Thread-safety: no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "os/file.h"
#include "protocol/image_records.h"
#include "util/error.h"

namespace tarrow::store {

// The most XML data that is read from a WIM file. A WIM describes each of its images in
// one or two KiB (an install image of every edition stays under 100 KiB); parsing costs
// some 25 times the size of the XML in memory, so the bound keeps a hostile file's
// metadata read to a few dozen MiB and milliseconds.
inline constexpr int64_t kMaxWimXML = 1 << 20;

// The file does not begin with the WIM magic "MSWIM\0\0\0": any other kind of file.
inline const Error ErrNotWim = Error::make("store: not a WIM file");

// Reads the header and the XML data of the open WIM file `f`. ErrNotWim for a file
// without the magic; an error naming the damage for a WIM whose header or XML data
// cannot be read.
Result<protocol::WimInfo> ReadWimInfo(const os::File& f);
// The same for a file by its path.
Result<protocol::WimInfo> ReadWimInfo(const std::string& path);

// The image information from a WIM's XML data, already decoded from UTF-16 (exposed
// for tests).
Result<protocol::WimInfo> parseWimXML(std::string_view utf8);

}  // namespace tarrow::store
