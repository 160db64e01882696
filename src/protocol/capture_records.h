// Wire records of a direct capture: what a client sends to begin one
// (`CaptureBeginRequest`) and where and as whom it then writes its capture
// (`CaptureBeginReply`). Members are written in field order.
//
// Thread-safety: plain values.
#pragma once

#include <string>

#include "util/error.h"
#include "util/json.h"
#include "util/timefmt.h"

namespace tarrow::protocol {

// The body of POST /api/v1/captures.
struct CaptureBeginRequest {
  std::string Name{};         // "name": required; trimmed by the server
  std::string Description{};  // "description"
  std::string OSName{};       // "os_name"
  std::string Category{};     // "category": trimmed by the server
  std::string CreatedBy{};    // "created_by": replaced by a technician's own name
};

// The reply to POST /api/v1/captures; every member is always present.
struct CaptureBeginReply {
  std::string ID{};        // "id": the capture id
  std::string Share{};     // "share": \\host\share
  std::string UNCPath{};   // "unc_path": where to write capture.wim
  std::string Username{};  // "username": the host-qualified account name
  std::string Password{};  // "password"
  tarrow::Time ExpiresAt{};  // "expires_at"
};

json::Value toJSON(const CaptureBeginRequest& r);
tarrow::Error fromJSON(const json::Value& v, CaptureBeginRequest& r);

json::Value toJSON(const CaptureBeginReply& r);
tarrow::Error fromJSON(const json::Value& v, CaptureBeginReply& r);

}  // namespace tarrow::protocol
