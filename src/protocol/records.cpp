/*
 * Converts the error reply and the ping reply to and from JSON objects. Writers emit members in
 * field order and omit an empty fingerprint; readers fill each field through one chained
 * json::Reader and return whatever error it collected.
 */
#include "protocol/records.h"

namespace tarrow::protocol {

json::Value toJSON(const ErrorReply& r) {
  json::Object o;
  o.put("error", r.Error);
  return o.take();
}

tarrow::Error fromJSON(const json::Value& v, ErrorReply& r) {
  return json::Reader(v).get("error", r.Error).error();
}

json::Value toJSON(const PingReply& r) {
  json::Object o;
  o.put("product", r.Product).put("name", r.Name).put("version", r.Version);
  o.put("secured", r.Secured).putOmitEmpty("fingerprint", r.Fingerprint);
  return o.take();
}

tarrow::Error fromJSON(const json::Value& v, PingReply& r) {
  return json::Reader(v)
      .get("product", r.Product)
      .get("name", r.Name)
      .get("version", r.Version)
      .get("secured", r.Secured)
      .get("fingerprint", r.Fingerprint)
      .error();
}

}  // namespace tarrow::protocol
