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
  auto v = json::decode(*text);
  if (!v.ok() || !v->is_object()) return {};
  auto it = v->find("image_store");
  if (it == v->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

Error saveConfig(const std::string& dataDir, const std::string& location) {
  json::Object o;
  o.putOmitEmpty("image_store", location);
  return writeFileAtomic(joinPath(dataDir, kConfigFile), json::encodeIndent(o.take()), 0644);
}

}  // namespace tarrow::server
