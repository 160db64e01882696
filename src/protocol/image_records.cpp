#include "protocol/image_records.h"

namespace tarrow::protocol {

json::Value toJSON(const ServiceRecord& r) {
  json::Object o;
  o.putTime("time", r.Time).putOmitEmpty("description", r.Description);
  o.putOmitEmpty("packages", r.Packages).putOmitEmpty("by", r.By);
  o.put("result", r.Result).putOmitEmpty("message", r.Message);
  return o.take();
}

tarrow::Error fromJSON(const json::Value& v, ServiceRecord& r) {
  return json::Reader(v)
      .get("time", r.Time)
      .get("description", r.Description)
      .get("packages", r.Packages)
      .get("by", r.By)
      .get("result", r.Result)
      .get("message", r.Message)
      .error();
}

json::Value toJSON(const ImageInfo& r) {
  json::Object o;
  o.put("id", r.ID).put("name", r.Name);
  o.putOmitEmpty("description", r.Description).putOmitEmpty("os_name", r.OSName);
  o.putOmitEmpty("category", r.Category);
  o.put("size_bytes", r.SizeBytes).putOmitEmpty("sha256", r.SHA256);
  o.putTime("created_at", r.CreatedAt).putOmitEmpty("created_by", r.CreatedBy);
  o.putOmitEmpty("version", r.Version).putOptTime("serviced_at", r.ServicedAt);
  o.putOmitEmpty("service_history", r.ServiceHistory);
  return o.take();
}

tarrow::Error fromJSON(const json::Value& v, ImageInfo& r) {
  return json::Reader(v)
      .get("id", r.ID)
      .get("name", r.Name)
      .get("description", r.Description)
      .get("os_name", r.OSName)
      .get("category", r.Category)
      .get("size_bytes", r.SizeBytes)
      .get("sha256", r.SHA256)
      .get("created_at", r.CreatedAt)
      .get("created_by", r.CreatedBy)
      .get("version", r.Version)
      .get("serviced_at", r.ServicedAt)
      .get("service_history", r.ServiceHistory)
      .error();
}

}  // namespace tarrow::protocol
