/*
 * Converts the storage endpoint records (scrub status, storage status and the storage request) to
 * and from JSON. Each writer emits members in field order, and each reader fills every field
 * through one chained json::Reader and returns the error it collected.
 */
#include "protocol/storage_records.h"

namespace tarrow::protocol {

json::Value toJSON(const ScrubStatus& r) {
  json::Object o;
  // Both times are written only when present, so a scrub that has never run or has nothing due
  // carries neither key.
  o.putOptTime("last_run", r.LastRun).put("checked", r.Checked).put("corrupt", r.Corrupt);
  o.putOptTime("next_due", r.NextDue);
  return o.take();
}

tarrow::Error fromJSON(const json::Value& v, ScrubStatus& r) {
  return json::Reader(v)
      .get("last_run", r.LastRun)
      .get("checked", r.Checked)
      .get("corrupt", r.Corrupt)
      .get("next_due", r.NextDue)
      .error();
}

json::Value toJSON(const StorageStatus& r) {
  json::Object o;
  // fell_from appears only when it is non-empty, which the header ties to the "fallback" source.
  o.put("path", r.Path).put("source", r.Source).putOmitEmpty("fell_from", r.FellFrom);
  o.put("image_count", r.ImageCount).put("images_bytes", r.ImagesBytes);
  o.put("free_bytes", r.FreeBytes).put("total_bytes", r.TotalBytes);
  // Both counts are omitted when zero, so a store with no stray files carries neither key.
  o.putOmitEmpty("uncatalogued_files", r.UncataloguedFiles).putOmitEmpty("uncatalogued_bytes", r.UncataloguedBytes);
  // An absent ScrubStatus omits the whole "scrub" object, which is how a client tells that
  // scrubbing is off.
  o.putOmitEmpty("scrub", r.Scrub);
  return o.take();
}

tarrow::Error fromJSON(const json::Value& v, StorageStatus& r) {
  return json::Reader(v)
      .get("path", r.Path)
      .get("source", r.Source)
      .get("fell_from", r.FellFrom)
      .get("image_count", r.ImageCount)
      .get("images_bytes", r.ImagesBytes)
      .get("free_bytes", r.FreeBytes)
      .get("total_bytes", r.TotalBytes)
      .get("uncatalogued_files", r.UncataloguedFiles)
      .get("uncatalogued_bytes", r.UncataloguedBytes)
      .get("scrub", r.Scrub)
      .error();
}

json::Value toJSON(const StorageRequest& r) {
  json::Object o;
  o.put("path", r.Path).put("migrate", r.Migrate);
  return o.take();
}

tarrow::Error fromJSON(const json::Value& v, StorageRequest& r) {
  return json::Reader(v).get("path", r.Path).get("migrate", r.Migrate).error();
}

}  // namespace tarrow::protocol
