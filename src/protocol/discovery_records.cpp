/*
 * Converts the discovery reply to and from JSON, in field order.
 */
#include "protocol/discovery_records.h"

namespace tarrow::protocol {

json::Value toJSON(const DiscoveryReply& r) {
  json::Object o;
  o.put("product", r.Product).put("name", r.Name).put("version", r.Version);
  // "fingerprint" is the only member that can be left out, which happens when it is empty.
  o.put("api_port", r.APIPort).putOmitEmpty("fingerprint", r.Fingerprint);
  return o.take();
}

tarrow::Error fromJSON(const json::Value& v, DiscoveryReply& r) {
  return json::Reader(v)
      .get("product", r.Product)
      .get("name", r.Name)
      .get("version", r.Version)
      .get("api_port", r.APIPort)
      .get("fingerprint", r.Fingerprint)
      .error();
}

}  // namespace tarrow::protocol
