/*
 * Converts driver packs, deploy profiles, match replies and sequence replies to and from JSON. The
 * first two are also the entries of the stored files. Writers keep field order and drop the marked
 * members when empty. Readers ask for every key in that same order and return the Reader's
 * error().
 */
#include "protocol/driver_records.h"

namespace tarrow::protocol {

json::Value toJSON(const DriverPack& r) {
  json::Object o;
  // "models" is always written as a list, even an empty one, unlike the members dropped when
  // empty.
  o.put("id", r.ID).put("name", r.Name).putList("models", r.Models);
  o.put("size_bytes", r.SizeBytes).putOmitEmpty("sha256", r.SHA256);
  o.putTime("created_at", r.CreatedAt).putOmitEmpty("created_by", r.CreatedBy);
  // "verified_at" and "integrity" stay out until a read-back check has set them.
  o.putOptTime("verified_at", r.VerifiedAt).putOmitEmpty("integrity", r.Integrity);
  return o.take();
}

tarrow::Error fromJSON(const json::Value& v, DriverPack& r) {
  return json::Reader(v)
      .get("id", r.ID)
      .get("name", r.Name)
      .get("models", r.Models)
      .get("size_bytes", r.SizeBytes)
      .get("sha256", r.SHA256)
      .get("created_at", r.CreatedAt)
      .get("created_by", r.CreatedBy)
      .get("verified_at", r.VerifiedAt)
      .get("integrity", r.Integrity)
      .error();
}

json::Value toJSON(const DeployProfile& r) {
  json::Object o;
  o.put("id", r.ID).put("name", r.Name);
  o.putOmitEmpty("name_template", r.NameTemplate).putOmitEmpty("organization", r.Organization);
  o.putOmitEmpty("locale", r.Locale).putOmitEmpty("time_zone", r.TimeZone);
  o.putOmitEmpty("admin_user", r.AdminUser).putOmitEmpty("admin_password", r.AdminPassword);
  o.putOmitEmpty("domain_join_blob", r.DomainJoinBlob).putOmitEmpty("first_boot_cmd", r.FirstBootCmd);
  // "next_seq" is always written, so a stored 0 stays in the file, where it stands for 1.
  o.put("next_seq", r.NextSeq).putTime("created_at", r.CreatedAt);
  return o.take();
}

// The key list mirrors toJSON, so a member added to one must be added to the other for
// profiles.json to round-trip.
tarrow::Error fromJSON(const json::Value& v, DeployProfile& r) {
  return json::Reader(v)
      .get("id", r.ID)
      .get("name", r.Name)
      .get("name_template", r.NameTemplate)
      .get("organization", r.Organization)
      .get("locale", r.Locale)
      .get("time_zone", r.TimeZone)
      .get("admin_user", r.AdminUser)
      .get("admin_password", r.AdminPassword)
      .get("domain_join_blob", r.DomainJoinBlob)
      .get("first_boot_cmd", r.FirstBootCmd)
      .get("next_seq", r.NextSeq)
      .get("created_at", r.CreatedAt)
      .error();
}

json::Value toJSON(const DriverMatchReply& r) {
  json::Object o;
  // putListOrNull writes null rather than an empty list when no pack fits the model.
  o.put("model", r.Model).putListOrNull("packs", r.Packs);
  return o.take();
}

tarrow::Error fromJSON(const json::Value& v, DriverMatchReply& r) {
  return json::Reader(v).get("model", r.Model).get("packs", r.Packs).error();
}

json::Value toJSON(const SeqReply& r) {
  json::Object o;
  o.put("seq", r.Seq);
  return o.take();
}

tarrow::Error fromJSON(const json::Value& v, SeqReply& r) {
  return json::Reader(v).get("seq", r.Seq).error();
}

}  // namespace tarrow::protocol
