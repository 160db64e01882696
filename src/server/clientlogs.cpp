#include "server/clientlogs.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "server/diskfree.h"
#include "util/fsutil.h"
#include "util/json.h"
#include "util/log.h"

namespace tarrow::server {

namespace {

constexpr char kWritersFile[] = "writers.json";

bool allowed(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Serialises the writes of client log files and of writers.json: a replacement goes
// through "<name>.tmp", and choosing a name, making room and writing are one step.
std::mutex writeMu;

std::atomic<uint64_t> maxBytes{kMaxClientLogBytes};
std::atomic<size_t> maxFiles{kMaxClientLogFiles};

// One stored log: its file name, size and modification time.
struct logFile {
  std::string name;
  uint64_t size = 0;
  int64_t mtimeNs = 0;
};

// The regular "*.log" files of `dir`, by name.
Result<std::map<std::string, logFile>> listLogs(const std::string& dir) {
  std::map<std::string, logFile> out;
  Result<std::vector<os::DirEntry>> entries = os::listDir(dir);
  if (!entries) return Error::wrap("listing " + dir + ": ", entries.error());
  for (const os::DirEntry& e : *entries) {
    if (!e.name.ends_with(".log") || e.kind != os::Kind::Regular) continue;
    Result<os::Info> st = os::stat(joinPath(dir, e.name));
    if (!st || st->kind != os::Kind::Regular) continue;
    out[e.name] = logFile{e.name, static_cast<uint64_t>(st->size), st->modifiedNanos};
  }
  return out;
}

// writers.json: the writer of each log file. A missing file is an empty record; one
// that cannot be read is logged and taken as empty, so that every log it named is
// nobody's to replace.
std::map<std::string, std::string> readWriters(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::string path = joinPath(dir, kWritersFile);
  Result<std::string> text = readFile(path);
  if (!text) {
    if (!text.error().is(ErrNotExist)) logf("WARNING: client logs: {}", text.error().message());
    return out;
  }
  Result<json::Value> v = json::decode(*text);
  if (!v || !v->is_object()) {
    logf("WARNING: client logs: {} is not a JSON object; the writers of the logs it named are forgotten", path);
    return out;
  }
  for (const auto& [file, writer] : v->items())
    if (writer.is_string()) out[file] = writer.get<std::string>();
  return out;
}

Error writeWriters(const std::string& dir, const std::map<std::string, std::string>& writers) {
  json::Value v = json::Value::object();
  for (const auto& [file, writer] : writers) v[file] = writer;
  return writeFileAtomic(joinPath(dir, kWritersFile), json::encodeIndent(v) + "\n", 0644);
}

// REQUIRES: writeMu held.
Error writeLogFileLocked(const std::string& dir, const std::string& base, std::string_view content) {
  return writeFileAtomic(joinPath(dir, base + ".log"), content, 0644);
}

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

std::string clientLogWriter(const std::string* technician) {
  return technician && !technician->empty() ? "technician " + *technician : "administrator";
}

Result<std::string> storeClientLog(const std::string& dir, const std::string& base, const std::string& writer,
                                   std::string_view content) {
  std::lock_guard lk(writeMu);
  Result<std::map<std::string, logFile>> logs = listLogs(dir);
  if (!logs) return logs.error();
  std::map<std::string, std::string> writers = readWriters(dir);

  // The first name that is free or this writer's own. A file nobody is recorded for
  // (written before writers were recorded, or with writers.json lost) is nobody's.
  std::string name;
  for (int n = 1; n <= kMaxClientLogWriters && name.empty(); ++n) {
    std::string candidate = n == 1 ? base : base + "." + std::to_string(n);
    auto w = writers.find(candidate + ".log");
    bool exists = logs->contains(candidate + ".log");
    if (!exists || (w != writers.end() && w->second == writer)) name = candidate;
  }
  if (name.empty())
    return Error::make("too many writers of the log " + base + " (at most " + std::to_string(kMaxClientLogWriters) +
                       ")");

  volumeSpace space = diskFree(dir);
  if (space.totalBytes != 0 && space.freeBytes < content.size() + kClientLogReserve)
    return Error::make("not enough free space for the log: " + std::to_string(space.freeBytes) +
                       " bytes are free, and a log must leave " + std::to_string(kClientLogReserve) + " bytes free");

  // Room within the bounds: the log being replaced makes way for itself, then the
  // oldest others go.
  const uint64_t limitBytes = maxBytes.load(), limitFiles = maxFiles.load();
  if (content.size() > limitBytes)
    return Error::make("the log is larger than the " + std::to_string(limitBytes) + " bytes all client logs may take");
  std::vector<logFile> others;
  uint64_t total = content.size();
  for (auto& [file, f] : *logs) {
    if (file == name + ".log") continue;
    total += f.size;
    others.push_back(f);
  }
  std::sort(others.begin(), others.end(),
            [](const logFile& a, const logFile& b) { return std::tie(a.mtimeNs, a.name) < std::tie(b.mtimeNs, b.name); });
  uint64_t count = others.size() + 1;
  for (const logFile& old : others) {
    if (total <= limitBytes && count <= limitFiles) break;
    if (Error e = os::removeIfExists(joinPath(dir, old.name))) {
      logf("WARNING: client log cleanup: cannot remove {}: {}", old.name, e.message());
      continue;
    }
    writers.erase(old.name);
    total -= old.size;
    --count;
    logf("client log cleanup: removed {} ({} bytes), the oldest, to keep the client logs within {} bytes and {} files",
         old.name, old.size, limitBytes, limitFiles);
  }
  if (total > limitBytes || count > limitFiles)
    return Error::make("the client log folder is full and its oldest logs cannot be removed");

  // The writer is on record before the log is there: a log is never left unclaimed
  // for another writer to take. Records of files that are gone are dropped.
  std::erase_if(writers, [&](const auto& w) { return w.first != name + ".log" && !logs->contains(w.first); });
  writers[name + ".log"] = writer;
  if (Error e = writeWriters(dir, writers)) return e;
  if (Error e = writeLogFileLocked(dir, name, content)) return e;
  return name;
}

Error writeClientLog(const std::string& dir, const std::string& base, std::string_view content) {
  std::lock_guard lk(writeMu);
  return writeLogFileLocked(dir, base, content);
}

void TEST_setClientLogBounds(uint64_t bytes, size_t files) {
  maxBytes = bytes ? bytes : kMaxClientLogBytes;
  maxFiles = files ? files : kMaxClientLogFiles;
}

}  // namespace tarrow::server
