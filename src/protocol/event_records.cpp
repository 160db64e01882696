/*
 * Converts audit records to and from JSON. A report and a stored event share their detail members
 * through two templates that work on any record with those member names. putDetails writes the
 * optional details after the caller has written "type" and "result". getDetails reads those two
 * keys as well as the details. An event writes id, time, type, result and technician before the
 * shared part.
 */
#include "protocol/event_records.h"

namespace tarrow::protocol {

namespace {

// The members a report and a stored event share, after "type", "result" (and the
// event's "technician"), in record order; all left out when empty.
template <class R>
void putDetails(json::Object& o, const R& r) {
  // Each detail is dropped when empty, and duration_s when 0. A report holding only a type is
  // written with just "type" and "result".
  o.putOmitEmpty("serial", r.Serial).putOmitEmpty("model", r.Model).putOmitEmpty("mac", r.MAC);
  o.putOmitEmpty("hostname", r.Hostname).putOmitEmpty("image_id", r.ImageID);
  o.putOmitEmpty("image_name", r.ImageName).putOmitEmpty("profile", r.Profile);
  o.putOmitEmpty("duration_s", r.DurationS).putOmitEmpty("message", r.Message);
}

template <class R>
json::Reader& getDetails(json::Reader& in, R& r) {
  // "type" and "result" are read here even though putDetails never writes them, because both
  // records' writers put them first.
  return in.get("type", r.Type)
      .get("result", r.Result)
      .get("serial", r.Serial)
      .get("model", r.Model)
      .get("mac", r.MAC)
      .get("hostname", r.Hostname)
      .get("image_id", r.ImageID)
      .get("image_name", r.ImageName)
      .get("profile", r.Profile)
      .get("duration_s", r.DurationS)
      .get("message", r.Message);
}

}  // namespace

json::Value toJSON(const EventReport& r) {
  json::Object o;
  o.put("type", r.Type).put("result", r.Result);
  putDetails(o, r);
  return o.take();
}

tarrow::Error fromJSON(const json::Value& v, EventReport& r) {
  json::Reader in(v);
  return getDetails(in, r).error();
}

json::Value toJSON(const Event& r) {
  json::Object o;
  o.put("id", r.ID).putTime("time", r.Time).put("type", r.Type).put("result", r.Result);
  o.putOmitEmpty("technician", r.Technician);
  putDetails(o, r);
  return o.take();
}

tarrow::Error fromJSON(const json::Value& v, Event& r) {
  json::Reader in(v);
  // The event-only keys are read first. The same Reader then goes on into getDetails, and its
  // error() is returned.
  in.get("id", r.ID).get("time", r.Time).get("technician", r.Technician);
  return getDetails(in, r).error();
}

json::Value toJSON(const Machine& r) {
  json::Object o;
  o.put("serial", r.Serial).putOmitEmpty("model", r.Model).putOmitEmpty("mac", r.MAC);
  o.putTime("last_seen", r.LastSeen).putOmitEmpty("last_activity", r.LastActivity);
  // "deploys" and "captures" are always written, even at 0, while the text members drop out when
  // empty.
  o.putOmitEmpty("last_hostname", r.LastHostname).put("deploys", r.Deploys).put("captures", r.Captures);
  return o.take();
}

tarrow::Error fromJSON(const json::Value& v, Machine& r) {
  return json::Reader(v)
      .get("serial", r.Serial)
      .get("model", r.Model)
      .get("mac", r.MAC)
      .get("last_seen", r.LastSeen)
      .get("last_activity", r.LastActivity)
      .get("last_hostname", r.LastHostname)
      .get("deploys", r.Deploys)
      .get("captures", r.Captures)
      .error();
}

}  // namespace tarrow::protocol
