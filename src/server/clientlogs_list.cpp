// The client session logs for the administrator: GET /api/v1/clientlogs lists them,
// newest first, and GET /api/v1/clientlogs/{id} hands one out as a text download, so
// that an audit event can lead to the log of its machine.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include "server/clientlogs.h"
#include "server/reply.h"
#include "server/server.h"
#include "util/fsutil.h"

namespace tarrow::server {

namespace {

// A name the upload could have made: tokens, an optional ".<n>", then ".log".
bool isLogName(const std::string& name) {
  if (name.size() <= 4 || !name.ends_with(".log") || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'; }) &&
         name.find("..") == std::string::npos;
}

}  // namespace

void Server::handleListClientLogs(http::ResponseWriter& w, http::Request&) {
  struct entry {
    std::string name;
    uint64_t size;
    Time modified;
  };
  std::vector<entry> logs;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(clientLogDir(cfg_.DataDir), ec)) {
    std::string name = e.path().filename().string();
    std::error_code fe;
    if (!isLogName(name) || !e.is_regular_file(fe)) continue;
    auto mtime = std::chrono::file_clock::to_sys(e.last_write_time(fe));
    if (fe) continue;
    logs.push_back({name, uint64_t(e.file_size(fe)), std::chrono::time_point_cast<Time::duration>(mtime)});
  }
  std::sort(logs.begin(), logs.end(), [](const entry& a, const entry& b) { return a.modified > b.modified; });
  json::Value out = json::Value::array();
  for (const auto& l : logs) {
    json::Object o;
    o.put("name", l.name).put("size_bytes", l.size).putTime("modified_at", l.modified);
    out.push_back(o.take());
  }
  writeJSON(w, 200, out);
}

void Server::handleGetClientLog(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("id");
  if (!isLogName(name)) return writeErr(w, 404, "no such client log");
  Result<std::string> text = readFile(joinPath(clientLogDir(cfg_.DataDir), name));
  if (!text) return writeErr(w, text.error().is(ErrNotExist) ? 404 : 500,
                             text.error().is(ErrNotExist) ? "no such client log" : text.error().message());
  // What a client wrote is shown as text and never as a page of this origin.
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  w.write(*text);
}

}  // namespace tarrow::server
