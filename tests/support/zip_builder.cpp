#include "support/zip_builder.h"

#include <array>

namespace tarrow::testing {

namespace {

uint32_t crc32(const std::string& data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void le16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void le32(std::string& out, uint32_t v) {
  le16(out, v & 0xFFFF);
  le16(out, v >> 16);
}

}  // namespace

std::string makeZip(const std::vector<ZipEntry>& entries) {
  std::string out, central;
  for (const ZipEntry& e : entries) {
    uint32_t crc = crc32(e.data);
    uint32_t size = static_cast<uint32_t>(e.data.size());
    uint32_t declared = e.declaredSize < 0 ? size : static_cast<uint32_t>(e.declaredSize);
    uint32_t offset = static_cast<uint32_t>(out.size());
    // Local file header: version 2.0, no flags, stored, no time.
    le32(out, 0x04034b50);
    le16(out, 20), le16(out, 0), le16(out, 0), le16(out, 0), le16(out, 0x21);
    le32(out, crc), le32(out, size), le32(out, declared);
    le16(out, static_cast<uint32_t>(e.name.size())), le16(out, 0);
    out += e.name;
    out += e.data;
    // Its central directory record.
    le32(central, 0x02014b50);
    le16(central, 20), le16(central, 20), le16(central, 0), le16(central, 0), le16(central, 0), le16(central, 0x21);
    le32(central, crc), le32(central, size), le32(central, declared);
    le16(central, static_cast<uint32_t>(e.name.size())), le16(central, 0), le16(central, 0);
    le16(central, 0), le16(central, 0), le32(central, e.name.ends_with('/') ? 0x10 : 0), le32(central, offset);
    central += e.name;
  }
  uint32_t cdOffset = static_cast<uint32_t>(out.size());
  out += central;
  le32(out, 0x06054b50);
  le16(out, 0), le16(out, 0);
  le16(out, static_cast<uint32_t>(entries.size())), le16(out, static_cast<uint32_t>(entries.size()));
  le32(out, static_cast<uint32_t>(central.size())), le32(out, cdOffset);
  le16(out, 0);
  return out;
}

}  // namespace tarrow::testing
