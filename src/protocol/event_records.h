// Wire records of the audit trail: the report a client sends after a deploy or a
// capture (`EventReport`), the event the server stores for it (`Event`, also one line
// of events.ndjson, so its JSON form is a file format) and one machine's summary in
// the inventory (`Machine`). Members are written in field order; the ones marked
// below are left out when empty.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"
#include "util/json.h"
#include "util/timefmt.h"

namespace tarrow::protocol {

// What a client reports. Only "type" is required; the server adds the id, the time
// and the technician itself.
struct EventReport {
  std::string Type{};       // "type": "deploy", "capture", ...
  std::string Result{};     // "result": "success", "failure", ...
  std::string Serial{};     // "serial"
  std::string Model{};      // "model"
  std::string MAC{};        // "mac"
  std::string Hostname{};   // "hostname"
  std::string ImageID{};    // "image_id"
  std::string ImageName{};  // "image_name"
  std::string Profile{};    // "profile"
  int64_t DurationS = 0;    // "duration_s": whole seconds
  std::string Message{};    // "message"

  bool operator==(const EventReport&) const = default;
};

// One stored event.
struct Event {
  std::string ID{};          // "id": 16 lower-case hexadecimal characters
  tarrow::ZonedTime Time{};  // "time": when the server received the report (UTC; a hand-edited
                             // or restored line keeps the offset it was written with)
  std::string Type{};        // "type", always written
  std::string Result{};      // "result", always written
  std::string Technician{};  // "technician": the reporting technician or "admin"; left out when empty
  std::string Serial{};      // "serial", left out when empty
  std::string Model{};       // "model", left out when empty
  std::string MAC{};         // "mac", left out when empty
  std::string Hostname{};    // "hostname", left out when empty
  std::string ImageID{};     // "image_id", left out when empty
  std::string ImageName{};   // "image_name", left out when empty
  std::string Profile{};     // "profile", left out when empty
  int64_t DurationS = 0;     // "duration_s", left out when 0
  std::string Message{};     // "message", left out when empty

  bool operator==(const Event&) const = default;
};

// One machine of the inventory, folded from its events.
struct Machine {
  std::string Serial{};        // "serial", always written; empty for a machine known by its MAC
  std::string Model{};         // "model": latest non-empty model; left out when empty
  std::string MAC{};           // "mac": latest non-empty MAC; left out when empty
  tarrow::ZonedTime LastSeen{};  // "last_seen": time of its newest event, in that event's zone
  std::string LastActivity{};  // "last_activity", left out when empty
  std::string LastHostname{};  // "last_hostname", left out when empty
  int64_t Deploys = 0;         // "deploys", always written
  int64_t Captures = 0;        // "captures", always written

  bool operator==(const Machine&) const = default;
};

json::Value toJSON(const EventReport& r);
tarrow::Error fromJSON(const json::Value& v, EventReport& r);
json::Value toJSON(const Event& r);
tarrow::Error fromJSON(const json::Value& v, Event& r);
json::Value toJSON(const Machine& r);
tarrow::Error fromJSON(const json::Value& v, Machine& r);

}  // namespace tarrow::protocol
