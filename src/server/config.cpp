#include "server/config.h"

#include "util/fsutil.h"
#include "util/json.h"

namespace tarrow::server {

namespace {
constexpr char kConfigFile[] = "config.json";
}

std::string loadConfig(const std::string& dataDir) {
  auto text = readFile(joinPath(dataDir, kConfigFile));
  if (!text.ok()) return {};
  auto location = decodeConfig(*text);
  return location.ok() ? *location : std::string();
}

Result<std::string> decodeConfig(std::string_view text) {
  auto v = json::decode(text);
  if (!v.ok()) return v.error();
  if (!v->is_object()) return json::detail::typeError("", "an object");
  auto it = v->find("image_store");
  if (it == v->end() || it->is_null()) return std::string();
  if (!it->is_string()) return json::detail::typeError("image_store", "text");
  return it->get<std::string>();
}

Error saveConfig(const std::string& dataDir, const std::string& location) {
  json::Object o;
  o.putOmitEmpty("image_store", location);
  return writeFileAtomic(joinPath(dataDir, kConfigFile), json::encodeIndent(o.take()), 0644);
}

}  // namespace tarrow::server
