// The image records: a catalogued image (`ImageInfo`) and one servicing run of it
// (`ServiceRecord`). `ImageInfo` is both the entry of the store's catalog.json and the
// image record of the API, so its JSON form is a file format: members in field order,
// the ones marked below left out when empty.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/json.h"
#include "util/timefmt.h"

namespace tarrow::protocol {

// One servicing run of an image, oldest first in the image's history.
struct ServiceRecord {
  tarrow::Time Time{};                  // "time": when the run began (UTC)
  std::string Description{};            // "description", left out when empty
  std::vector<std::string> Packages{};  // "packages": package file names, left out when empty
  std::string By{};                     // "by": who started the run, left out when empty
  std::string Result{};                 // "result": "success" or "failure"
  std::string Message{};                // "message": a failed run's error, left out when empty

  bool operator==(const ServiceRecord&) const = default;
};

// One operating-system image inside a WIM file, as the file's own XML data describes
// it. Members the XML does not carry stay empty and are left out.
struct WimImage {
  int64_t Index = 0;                   // "index": 1-based position in the file
  std::string Name{};                  // "name", left out when empty
  std::string Description{};           // "description", left out when empty
  std::string Edition{};               // "edition": EDITIONID, left out when empty
  std::string Product{};               // "product": PRODUCTNAME, left out when empty
  std::string Arch{};                  // "arch": "x86", "x64", "arm" or "arm64", left out when empty
  std::string Version{};               // "version": "MAJOR.MINOR.BUILD.SPBUILD", left out when empty
  std::vector<std::string> Languages{};  // "languages", left out when empty
  std::string DefaultLanguage{};       // "default_language", left out when empty
  int64_t TotalBytes = 0;              // "total_bytes", left out when 0
  int64_t FileCount = 0;               // "file_count", left out when 0

  bool operator==(const WimImage&) const = default;
};

// What a WIM file holds: its compression and its images.
struct WimInfo {
  std::string Compression{};      // "compression": "none", "XPRESS", "LZX" or "LZMS"
  int64_t BootIndex = 0;          // "boot_index": the bootable image, left out when 0
  std::vector<WimImage> Images{};  // "images"

  bool operator==(const WimInfo&) const = default;
};

// One catalogued image.
struct ImageInfo {
  std::string ID{};                             // "id": 12 lowercase hexadecimal digits
  std::string Name{};                           // "name"
  std::string Description{};                    // "description", left out when empty
  std::string OSName{};                         // "os_name", left out when empty
  std::string Category{};                       // "category", left out when empty
  int64_t SizeBytes = 0;                        // "size_bytes": length of the image file
  std::string SHA256{};                         // "sha256": lowercase hex, left out when empty
  tarrow::Time CreatedAt{};                     // "created_at" (UTC)
  std::string CreatedBy{};                      // "created_by", left out when empty
  // "version": 0 until the first successful servicing, then 2 (not 1), 3, ...; left out when 0
  int64_t Version = 0;
  std::optional<tarrow::Time> ServicedAt{};     // "serviced_at": last success; left out when absent
  std::vector<ServiceRecord> ServiceHistory{};  // "service_history": left out when empty
  // "wim": what the file holds when it is a readable WIM; left out otherwise
  std::optional<WimInfo> Wim{};
  // "verified_at": when the file was last read back and hashed; left out until then
  std::optional<tarrow::Time> VerifiedAt{};
  // "integrity": "ok" or "corrupt", the outcome of that check; left out until then
  std::string Integrity{};

  bool operator==(const ImageInfo&) const = default;
};

json::Value toJSON(const ServiceRecord& r);
tarrow::Error fromJSON(const json::Value& v, ServiceRecord& r);

json::Value toJSON(const WimImage& r);
tarrow::Error fromJSON(const json::Value& v, WimImage& r);

json::Value toJSON(const WimInfo& r);
tarrow::Error fromJSON(const json::Value& v, WimInfo& r);

json::Value toJSON(const ImageInfo& r);
tarrow::Error fromJSON(const json::Value& v, ImageInfo& r);

}  // namespace tarrow::protocol
