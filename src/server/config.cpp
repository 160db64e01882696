/*
 * Reads and writes two JSON files in the data directory: config.json, of which only the
 * "image_store" member is interpreted, and store-move.json, the record of an image-store move.
 * Writes go through writeFileAtomic, so a reader sees either the whole old file or the whole new
 * one. loadConfig and loadStoreMove turn every failure into an empty or absent result.
 * decodeConfig reports those failures instead.
 */
#include "server/config.h"

#include "util/fsutil.h"
#include "util/json.h"

namespace tarrow::server {

namespace {
constexpr char kConfigFile[] = "config.json";
constexpr char kStoreMoveFile[] = "store-move.json";
}

std::string loadConfig(const std::string& dataDir) {
  auto text = readFile(joinPath(dataDir, kConfigFile));
  // A missing file and an unreadable one are treated alike: no saved location.
  if (!text.ok()) return {};
  auto location = decodeConfig(*text);
  return location.ok() ? *location : std::string();
}

Result<std::string> decodeConfig(std::string_view text) {
  auto v = json::decode(text);
  if (!v.ok()) return v.error();
  if (!v->is_object()) return json::detail::typeError("", "an object");
  auto it = v->find("image_store");
  // An absent or null member is not an error: {"image_store": null} gives "".
  if (it == v->end() || it->is_null()) return std::string();
  if (!it->is_string()) return json::detail::typeError("image_store", "text");
  return it->get<std::string>();
}

Error saveConfig(const std::string& dataDir, const std::string& location) {
  json::Object o;
  o.putOmitEmpty("image_store", location);
  json::Value v = o.take();
  // The other settings stay as they are.
  if (Result<std::string> text = readFile(joinPath(dataDir, kConfigFile)); text.ok())
    if (Result<json::Value> old = json::decode(*text); old.ok() && old->is_object())
      for (auto& [key, value] : old->items())
        if (key != "image_store") v[key] = value;
  // Keys other than "image_store" are copied from the old file. If that file is missing,
  // unreadable or not an object, only the new location is written.
  return writeFileAtomic(joinPath(dataDir, kConfigFile), json::encodeIndent(v), 0644);
}

std::optional<StoreMove> loadStoreMove(const std::string& dataDir) {
  auto text = readFile(joinPath(dataDir, kStoreMoveFile));
  if (!text.ok()) return std::nullopt;
  auto v = json::decode(*text);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  auto from = v->find("from"), to = v->find("to");
  // Both members must be present and be text; anything else counts as no move in progress.
  if (from == v->end() || to == v->end() || !from->is_string() || !to->is_string()) return std::nullopt;
  return StoreMove{from->get<std::string>(), to->get<std::string>()};
}

Error saveStoreMove(const std::string& dataDir, const StoreMove& m) {
  json::Object o;
  o.put("from", m.from);
  o.put("to", m.to);
  return writeFileAtomic(joinPath(dataDir, kStoreMoveFile), json::encodeIndent(o.take()), 0644);
}

Error clearStoreMove(const std::string& dataDir) {
  const std::string path = joinPath(dataDir, kStoreMoveFile);
  if (Error e = os::removeIfExists(path)) return e;
  // Syncing the directory makes the removal durable, so a crash after this returns cannot bring
  // the record back.
  return syncDir(dataDir);
}

}  // namespace tarrow::server
