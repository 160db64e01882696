// The records of the storage endpoints: where the image store lives and how full its
// volume is (`StorageStatus`), and the request to move it (`StorageRequest`).
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/error.h"
#include "util/json.h"
#include "util/timefmt.h"

namespace tarrow::protocol {

// The background re-verification of the library's files (the scrub).
struct ScrubStatus {
  std::optional<tarrow::Time> LastRun{};  // "last_run": the latest verification; left out when none yet
  int64_t Checked = 0;                    // "checked": files verified within the scrub interval
  int64_t Corrupt = 0;                    // "corrupt": files whose last verification found them corrupt
  std::optional<tarrow::Time> NextDue{};  // "next_due": when the next file is due; left out when none
};

struct StorageStatus {
  std::string Path{};       // "path": the current store directory, as the store holds it
  std::string Source{};     // "source": "flag", "config", "default" or "fallback"
  std::string FellFrom{};   // "fell_from": under "fallback", the location that failed; left out when empty
  int64_t ImageCount = 0;   // "image_count"
  int64_t ImagesBytes = 0;  // "images_bytes": the sum of their "size_bytes"
  uint64_t FreeBytes = 0;   // "free_bytes": available to the server's account; 0 when unknown
  uint64_t TotalBytes = 0;  // "total_bytes": the volume's size; 0 when unknown
  // Image and pack files in the store that no catalog lists (left by a crash between a
  // file's final rename and its catalog entry); both left out when zero.
  int64_t UncataloguedFiles = 0;  // "uncatalogued_files"
  int64_t UncataloguedBytes = 0;  // "uncatalogued_bytes"
  std::optional<ScrubStatus> Scrub{};  // "scrub": left out when scrubbing is off
};

struct StorageRequest {
  std::string Path{};    // "path": the new store directory
  bool Migrate = false;  // "migrate": carry the current library over, else adopt the target
};

json::Value toJSON(const ScrubStatus& r);
tarrow::Error fromJSON(const json::Value& v, ScrubStatus& r);

json::Value toJSON(const StorageStatus& r);
tarrow::Error fromJSON(const json::Value& v, StorageStatus& r);

json::Value toJSON(const StorageRequest& r);
tarrow::Error fromJSON(const json::Value& v, StorageRequest& r);

}  // namespace tarrow::protocol
