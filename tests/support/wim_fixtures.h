// Real WIM files for tests, made with wimtools (wimcapture, wimappend, wiminfo) from a
// tiny folder, and the ways a test damages one.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "util/process.h"

namespace tarrow::testing {

struct WimImageSpec {
  std::string name;
  std::string description;
  // Image properties as wiminfo sets them: {"WINDOWS/ARCH", "9"}, ...
  std::vector<std::pair<std::string, std::string>> properties{};
};

inline void runWimTool(const std::vector<std::string>& argv) {
  Result<ProcessResult> r = runProcess(argv);
  ASSERT_TRUE(r.ok()) << argv[0] << ": " << r.error().message();
  ASSERT_TRUE(r->success()) << argv[0] << ": " << r->output;
}

// Makes `path` a WIM of the given images (each a capture of the same small folder),
// compressed with `compress` ("none", "XPRESS", "LZX", "LZMS"), with image
// `bootIndex` marked bootable when it is not 0.
inline void makeWim(const std::string& path, const std::vector<WimImageSpec>& images,
                    const std::string& compress = "LZX", int bootIndex = 0) {
  namespace fs = std::filesystem;
  const std::string src = path + ".src";
  fs::create_directories(src + "/Windows/System32");
  std::ofstream(src + "/Windows/System32/hello.txt") << "hello from a tiny image\n";
  std::ofstream(src + "/readme.txt") << "readme\n";
  for (size_t i = 0; i < images.size(); ++i) {
    std::vector<std::string> argv{i == 0 ? "wimcapture" : "wimappend", src, path, images[i].name,
                                  images[i].description};
    if (i == 0) argv.push_back("--compress=" + compress);
    runWimTool(argv);
    if (!images[i].properties.empty()) {
      std::vector<std::string> info{"wiminfo", path, std::to_string(i + 1)};
      for (const auto& [k, v] : images[i].properties) info.push_back("--image-property"), info.push_back(k + "=" + v);
      runWimTool(info);
    }
  }
  if (bootIndex > 0) runWimTool({"wiminfo", path, std::to_string(bootIndex), "--boot"});
  fs::remove_all(src);
}

// A Windows 11 Pro x64 image's properties.
inline std::vector<std::pair<std::string, std::string>> win11ProProperties() {
  return {{"WINDOWS/ARCH", "9"},
          {"WINDOWS/EDITIONID", "Professional"},
          {"WINDOWS/PRODUCTNAME", "Microsoft Windows Operating System"},
          {"WINDOWS/VERSION/MAJOR", "10"},
          {"WINDOWS/VERSION/MINOR", "0"},
          {"WINDOWS/VERSION/BUILD", "22631"},
          {"WINDOWS/VERSION/SPBUILD", "2861"},
          {"WINDOWS/LANGUAGES/LANGUAGE", "en-US"},
          {"WINDOWS/LANGUAGES/DEFAULT", "en-US"}};
}

// The little-endian number of `width` bytes at `offset` of a file, and writing one.
inline uint64_t readLE(const std::string& path, std::streamoff offset, int width) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(offset);
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= uint64_t(static_cast<unsigned char>(f.get())) << (8 * i);
  return v;
}
inline void writeLE(const std::string& path, std::streamoff offset, uint64_t v, int width) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(offset);
  for (int i = 0; i < width; ++i) f.put(static_cast<char>(v >> (8 * i)));
}
inline void writeBytes(const std::string& path, std::streamoff offset, const std::string& bytes) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(offset);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Where a WIM's XML data lies: the header's resource entry at 72 holds 7 bytes of
// size, a flag byte and the 8-byte offset.
inline constexpr std::streamoff kWimXMLSize = 72, kWimXMLOffset = 80;

}  // namespace tarrow::testing
