#include "protocol/event_records.h"

namespace tarrow::protocol {

json::Value toJSON(const EventReport& r) {
  json::Object o;
  o.put("type", r.Type).put("result", r.Result);
  o.putOmitEmpty("serial", r.Serial).putOmitEmpty("model", r.Model).putOmitEmpty("mac", r.MAC);
  o.putOmitEmpty("hostname", r.Hostname).putOmitEmpty("image_id", r.ImageID);
  o.putOmitEmpty("image_name", r.ImageName).putOmitEmpty("profile", r.Profile);
  o.putOmitEmpty("duration_s", r.DurationS).putOmitEmpty("message", r.Message);
  return o.take();
}

tarrow::Error fromJSON(const json::Value& v, EventReport& r) {
  return json::Reader(v)
      .get("type", r.Type)
      .get("result", r.Result)
      .get("serial", r.Serial)
      .get("model", r.Model)
      .get("mac", r.MAC)
      .get("hostname", r.Hostname)
      .get("image_id", r.ImageID)
      .get("image_name", r.ImageName)
      .get("profile", r.Profile)
      .get("duration_s", r.DurationS)
      .get("message", r.Message)
      .error();
}

json::Value toJSON(const Event& r) {
  json::Object o;
  o.put("id", r.ID).putTime("time", r.Time).put("type", r.Type).put("result", r.Result);
  o.putOmitEmpty("technician", r.Technician).putOmitEmpty("serial", r.Serial);
  o.putOmitEmpty("model", r.Model).putOmitEmpty("mac", r.MAC).putOmitEmpty("hostname", r.Hostname);
  o.putOmitEmpty("image_id", r.ImageID).putOmitEmpty("image_name", r.ImageName);
  o.putOmitEmpty("profile", r.Profile).putOmitEmpty("duration_s", r.DurationS);
  o.putOmitEmpty("message", r.Message);
  return o.take();
}

tarrow::Error fromJSON(const json::Value& v, Event& r) {
  return json::Reader(v)
      .get("id", r.ID)
      .get("time", r.Time)
      .get("type", r.Type)
      .get("result", r.Result)
      .get("technician", r.Technician)
      .get("serial", r.Serial)
      .get("model", r.Model)
      .get("mac", r.MAC)
      .get("hostname", r.Hostname)
      .get("image_id", r.ImageID)
      .get("image_name", r.ImageName)
      .get("profile", r.Profile)
      .get("duration_s", r.DurationS)
      .get("message", r.Message)
      .error();
}

json::Value toJSON(const Machine& r) {
  json::Object o;
  o.put("serial", r.Serial).putOmitEmpty("model", r.Model).putOmitEmpty("mac", r.MAC);
  o.putTime("last_seen", r.LastSeen).putOmitEmpty("last_activity", r.LastActivity);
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
