// The reply of the LAN discovery responder (`DiscoveryReply`): what a client learns
// about a server that answered its probe. Sent as compact JSON, members in field
// order, "fingerprint" left out when empty.
//
// Thread-safety: plain values.
#pragma once

#include <string>

#include "util/error.h"
#include "util/json.h"

namespace tarrow::protocol {

struct DiscoveryReply {
  std::string Product{};      // "product": always "ostrevaine"
  std::string Name{};         // "name": the server name
  std::string Version{};      // "version": the program's version text
  int APIPort = 0;            // "api_port": port of the HTTPS listen address
  std::string Fingerprint{};  // "fingerprint": certificate fingerprint; left out when empty

  bool operator==(const DiscoveryReply&) const = default;
};

json::Value toJSON(const DiscoveryReply& r);
tarrow::Error fromJSON(const json::Value& v, DiscoveryReply& r);

}  // namespace tarrow::protocol
