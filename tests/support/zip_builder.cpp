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
    uint64_t size = e.data.size();
    uint64_t declared = e.declaredSize < 0 ? size : static_cast<uint64_t>(e.declaredSize);
    // Sizes beyond 32 bits go into a zip64 extra field, both of them, the headers
    // holding 0xFFFFFFFF.
    bool zip64 = declared > 0xFFFFFFFFu;
    std::string extra;
    if (zip64) {
      le16(extra, 0x0001), le16(extra, 16);
      le32(extra, static_cast<uint32_t>(declared)), le32(extra, static_cast<uint32_t>(declared >> 32));
      le32(extra, static_cast<uint32_t>(size)), le32(extra, static_cast<uint32_t>(size >> 32));
    }
    uint32_t size32 = zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
    uint32_t declared32 = zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(declared);
    uint32_t version = zip64 ? 45 : 20;
    uint32_t offset = static_cast<uint32_t>(out.size());
    // Local file header: no flags, stored, no time.
    le32(out, 0x04034b50);
    le16(out, version), le16(out, 0), le16(out, 0), le16(out, 0), le16(out, 0x21);
    le32(out, crc), le32(out, size32), le32(out, declared32);
    le16(out, static_cast<uint32_t>(e.name.size())), le16(out, static_cast<uint32_t>(extra.size()));
    out += e.name;
    out += extra;
    out += e.data;
    // Its central directory record.
    le32(central, 0x02014b50);
    le16(central, version), le16(central, version), le16(central, 0), le16(central, 0), le16(central, 0);
    le16(central, 0x21);
    le32(central, crc), le32(central, size32), le32(central, declared32);
    le16(central, static_cast<uint32_t>(e.name.size())), le16(central, static_cast<uint32_t>(extra.size()));
    le16(central, 0), le16(central, 0), le16(central, 0), le32(central, e.name.ends_with('/') ? 0x10 : 0);
    le32(central, offset);
    central += e.name;
    central += extra;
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
