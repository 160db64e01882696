#include "server/clientlogs.h"

#include <mutex>

#include "util/fsutil.h"
#include "util/json.h"

namespace tarrow::server {

namespace {

bool allowed(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Serialises the writes of client log files: a replacement goes through "<name>.tmp".
std::mutex writeMu;

}  // namespace

std::string sanitizeToken(std::string_view in) {
  std::string out;
  while (!in.empty() && out.size() < kMaxTokenChars) {
    json::Rune r = json::decodeRune(in);
    if (r.valid && allowed(r.cp)) out += static_cast<char>(r.cp);
    in.remove_prefix(r.len);
  }
  return out;
}

std::string clientLogBaseName(const std::string& serial, const std::string& session) {
  return serial.empty() ? session : serial + "-" + session;
}

std::string clientLogDir(const std::string& dataDir) { return joinPath(dataDir, "clientlogs"); }

Error writeClientLog(const std::string& dir, const std::string& base, std::string_view content) {
  std::lock_guard lk(writeMu);
  return writeFileAtomic(joinPath(dir, base + ".log"), content, 0644);
}

}  // namespace tarrow::server
