// Wire records of access control: the technician access code as the API shows it,
// and the request and reply bodies of the auth endpoints.
//
// Thread-safety: plain values.
#pragma once

#include <optional>
#include <string>

#include "util/error.h"
#include "util/json.h"
#include "util/timefmt.h"

namespace tarrow::protocol {

// An issued access code without its hash: an element of the technician list.
struct TechCode {
  std::string ID;                 // 12 lower-case hexadecimal characters
  std::string Name;               // the technician's name, trimmed
  std::string Prefix;             // the first 9 characters of the code: "VSQ-" and five
  Time CreatedAt{};
  std::optional<Time> LastUsed;   // left out until the code is first used
};

// Whether a password has been set, and whether the caller holds a live admin session.
struct AuthStatus {
  bool SetupRequired = false;
  bool Authenticated = false;
};

struct SetupRequest {
  std::string Password;
};

struct LoginRequest {
  std::string Password;
};

struct PasswordChangeRequest {
  std::string Current;
  std::string New;
};

// "admin", or "technician" with the technician's name (left out when empty).
struct WhoamiReply {
  std::string Role;
  std::string Name;
};

struct TechCreateRequest {
  std::string Name;
};

// The new code's TechCode followed by the full code: the only place it ever appears.
struct TechCreateReply {
  TechCode Tech;
  std::string Code;
};

json::Value toJSON(const TechCode& r);
tarrow::Error fromJSON(const json::Value& v, TechCode& r);
json::Value toJSON(const AuthStatus& r);
tarrow::Error fromJSON(const json::Value& v, AuthStatus& r);
json::Value toJSON(const SetupRequest& r);
tarrow::Error fromJSON(const json::Value& v, SetupRequest& r);
json::Value toJSON(const LoginRequest& r);
tarrow::Error fromJSON(const json::Value& v, LoginRequest& r);
json::Value toJSON(const PasswordChangeRequest& r);
tarrow::Error fromJSON(const json::Value& v, PasswordChangeRequest& r);
json::Value toJSON(const WhoamiReply& r);
tarrow::Error fromJSON(const json::Value& v, WhoamiReply& r);
json::Value toJSON(const TechCreateRequest& r);
tarrow::Error fromJSON(const json::Value& v, TechCreateRequest& r);
json::Value toJSON(const TechCreateReply& r);
tarrow::Error fromJSON(const json::Value& v, TechCreateReply& r);

}  // namespace tarrow::protocol
