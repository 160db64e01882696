// Wire records shared by the server and its clients, with their JSON mapping. Each
// record's members are written in field order; fields named "left out when empty"
// are omitted when empty. Further records live in files of their own in this module.
//
// Thread-safety: plain values.
#pragma once

#include <string>

#include "util/error.h"
#include "util/json.h"

namespace tarrow::protocol {

// Every error reply: {"error": message}.
struct ErrorReply {
  std::string Error;
};

// The server's identity, answered without credentials.
struct PingReply {
  std::string Product;  // always "ostrevaine"
  std::string Name;
  std::string Version;
  bool Secured = false;     // an administrator password has been set
  std::string Fingerprint;  // certificate fingerprint; left out when empty
};

json::Value toJSON(const ErrorReply& r);
tarrow::Error fromJSON(const json::Value& v, ErrorReply& r);

json::Value toJSON(const PingReply& r);
tarrow::Error fromJSON(const json::Value& v, PingReply& r);

}  // namespace tarrow::protocol
