/*
 * Converts the capture begin request and reply to and from JSON. Every member is written in field
 * order, none is left out, and each is read back by the same key.
 */
#include "protocol/capture_records.h"

namespace tarrow::protocol {

json::Value toJSON(const CaptureBeginRequest& r) {
  json::Object o;
  o.put("name", r.Name).put("description", r.Description).put("os_name", r.OSName);
  o.put("category", r.Category).put("created_by", r.CreatedBy);
  return o.take();
}

tarrow::Error fromJSON(const json::Value& v, CaptureBeginRequest& r) {
  return json::Reader(v)
      .get("name", r.Name)
      .get("description", r.Description)
      .get("os_name", r.OSName)
      .get("category", r.Category)
      .get("created_by", r.CreatedBy)
      .error();
}

json::Value toJSON(const CaptureBeginReply& r) {
  json::Object o;
  o.put("id", r.ID).put("share", r.Share).put("unc_path", r.UNCPath);
  // ExpiresAt is written through putTime and read back from "expires_at".
  o.put("username", r.Username).put("password", r.Password).putTime("expires_at", r.ExpiresAt);
  return o.take();
}

// The gets are chained, and only the Reader's final error() is returned.
tarrow::Error fromJSON(const json::Value& v, CaptureBeginReply& r) {
  return json::Reader(v)
      .get("id", r.ID)
      .get("share", r.Share)
      .get("unc_path", r.UNCPath)
      .get("username", r.Username)
      .get("password", r.Password)
      .get("expires_at", r.ExpiresAt)
      .error();
}

}  // namespace tarrow::protocol
