// The driver-pack and deployment-profile records: a stored driver pack
// (`DriverPack`), a deployment profile (`DeployProfile`), the reply of the driver match
// (`DriverMatchReply`) and of a sequence allocation (`SeqReply`). `DriverPack` and
// `DeployProfile` are also the entries of drivers.json and profiles.json, so their JSON
// form is a file format: members in field order, the ones marked below left out when
// empty.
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

// One driver pack: a zip of drivers for the hardware models its patterns name.
struct DriverPack {
  std::string ID{};                   // "id": 12 lowercase hexadecimal digits
  std::string Name{};                 // "name"
  std::vector<std::string> Models{};  // "models": patterns, "*" fits every model; always written
  int64_t SizeBytes = 0;              // "size_bytes": length of the pack file
  std::string SHA256{};               // "sha256": lowercase hex, left out when empty
  tarrow::Time CreatedAt{};           // "created_at" (UTC)
  std::string CreatedBy{};            // "created_by", left out when empty
  // "verified_at": when the file was last read back and hashed; left out until then
  std::optional<tarrow::Time> VerifiedAt{};
  std::string Integrity{};  // "integrity": "ok" or "corrupt", that check's outcome; left out until then

  bool operator==(const DriverPack&) const = default;
};

// How a deploy client finishes a freshly deployed machine. Every text is stored as
// received and interpreted by the deploy client only.
struct DeployProfile {
  std::string ID{};              // "id": 12 lowercase hexadecimal digits
  std::string Name{};            // "name"
  std::string NameTemplate{};    // "name_template", left out when empty
  std::string Organization{};    // "organization", left out when empty
  std::string Locale{};          // "locale", left out when empty
  std::string TimeZone{};        // "time_zone", left out when empty
  std::string AdminUser{};       // "admin_user", left out when empty
  std::string AdminPassword{};   // "admin_password", left out when empty
  std::string DomainJoinBlob{};  // "domain_join_blob": base64 text, left out when empty
  std::string FirstBootCmd{};    // "first_boot_cmd", left out when empty
  int64_t NextSeq = 0;           // "next_seq": the next number to hand out; 0 stands for 1
  tarrow::Time CreatedAt{};      // "created_at" (UTC)

  bool operator==(const DeployProfile&) const = default;
};

// The reply of GET /api/v1/drivers/match.
struct DriverMatchReply {
  std::string Model{};              // "model": the query parameter as sent
  std::vector<DriverPack> Packs{};  // "packs": newest first; null when none fits
};

// The reply of POST /api/v1/profiles/{id}/nextseq.
struct SeqReply {
  int64_t Seq = 0;  // "seq"
};

json::Value toJSON(const DriverPack& r);
tarrow::Error fromJSON(const json::Value& v, DriverPack& r);

json::Value toJSON(const DeployProfile& r);
tarrow::Error fromJSON(const json::Value& v, DeployProfile& r);

json::Value toJSON(const DriverMatchReply& r);
tarrow::Error fromJSON(const json::Value& v, DriverMatchReply& r);

json::Value toJSON(const SeqReply& r);
tarrow::Error fromJSON(const json::Value& v, SeqReply& r);

}  // namespace tarrow::protocol
