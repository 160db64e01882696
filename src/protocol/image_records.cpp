/*
 * Converts the image records to and from JSON: a servicing record, an image within a WIM, a WIM
 * summary and an image description. Each writer puts members in a fixed order. A few members are
 * always written; the rest go through putOmitEmpty or putOptTime and can be left out. Each reader
 * gets every key in that same order and returns the Reader's error(). A change to a writer's key
 * set needs the same change in its reader, or the stored form stops round-tripping.
 */
#include "protocol/image_records.h"

namespace tarrow::protocol {

json::Value toJSON(const ServiceRecord& r) {
  json::Object o;
  // A service record always carries "time" and "result". The description, packages, author and
  // message drop out when empty.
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

json::Value toJSON(const WimImage& r) {
  json::Object o;
  // "index" is the only image member always written. Every other member, down to the byte and file
  // counts, is left out when empty.
  o.put("index", r.Index).putOmitEmpty("name", r.Name).putOmitEmpty("description", r.Description);
  o.putOmitEmpty("edition", r.Edition).putOmitEmpty("product", r.Product).putOmitEmpty("arch", r.Arch);
  o.putOmitEmpty("version", r.Version).putOmitEmpty("languages", r.Languages);
  o.putOmitEmpty("default_language", r.DefaultLanguage);
  o.putOmitEmpty("total_bytes", r.TotalBytes).putOmitEmpty("file_count", r.FileCount);
  return o.take();
}

tarrow::Error fromJSON(const json::Value& v, WimImage& r) {
  return json::Reader(v)
      .get("index", r.Index)
      .get("name", r.Name)
      .get("description", r.Description)
      .get("edition", r.Edition)
      .get("product", r.Product)
      .get("arch", r.Arch)
      .get("version", r.Version)
      .get("languages", r.Languages)
      .get("default_language", r.DefaultLanguage)
      .get("total_bytes", r.TotalBytes)
      .get("file_count", r.FileCount)
      .error();
}

json::Value toJSON(const WimInfo& r) {
  json::Object o;
  // "compression" and "images" are always written, the list even when empty, while "boot_index" is
  // left out when empty.
  o.put("compression", r.Compression).putOmitEmpty("boot_index", r.BootIndex).putList("images", r.Images);
  return o.take();
}

tarrow::Error fromJSON(const json::Value& v, WimInfo& r) {
  return json::Reader(v).get("compression", r.Compression).get("boot_index", r.BootIndex).get("images", r.Images).error();
}

json::Value toJSON(const ImageInfo& r) {
  json::Object o;
  // "id", "name", "size_bytes" and "created_at" are the only always-written members of an image
  // description.
  o.put("id", r.ID).put("name", r.Name);
  o.putOmitEmpty("description", r.Description).putOmitEmpty("os_name", r.OSName);
  o.putOmitEmpty("category", r.Category);
  o.put("size_bytes", r.SizeBytes).putOmitEmpty("sha256", r.SHA256);
  o.putTime("created_at", r.CreatedAt).putOmitEmpty("created_by", r.CreatedBy);
  // "serviced_at" goes through putOptTime, so it stays out until the image has been serviced.
  o.putOmitEmpty("version", r.Version).putOptTime("serviced_at", r.ServicedAt);
  o.putOmitEmpty("service_history", r.ServiceHistory);
  // "wim" uses putOmitEmpty, so an empty Wim value writes no key. "verified_at" and "integrity"
  // stay out until a check has filled them.
  o.putOmitEmpty("wim", r.Wim).putOptTime("verified_at", r.VerifiedAt).putOmitEmpty("integrity", r.Integrity);
  return o.take();
}

// Keys are read in the order toJSON writes them, each into the member of the same name.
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
      .get("wim", r.Wim)
      .get("verified_at", r.VerifiedAt)
      .get("integrity", r.Integrity)
      .error();
}

}  // namespace tarrow::protocol
