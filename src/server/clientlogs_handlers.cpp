// The upload of a client's session log: the body becomes clientlogs/<serial>-<session>.log
// (or a name of the uploader's own when another wrote that one).
#include <algorithm>
#include <string>

#include "server/clientlogs.h"
#include "server/operator_errors.h"
#include "server/reply.h"
#include "server/server.h"
#include "util/fsutil.h"
#include "util/log.h"

namespace tarrow::server {

void Server::handleClientLog(http::ResponseWriter& w, http::Request& r) {
  // Both values become a file name: only letters, digits, "-" and "_" are kept, so
  // nothing a client sends can leave the directory.
  const std::string session = sanitizeToken(r.query().get("session"));
  if (session.empty()) return writeErr(w, 400, "session query parameter is required");
  const std::string base = clientLogBaseName(sanitizeToken(r.query().get("serial")), session);

  const std::string dir = clientLogDir(cfg_.DataDir);
  if (Error e = makeDirs(dir, 0755)) return writeErr(w, 500, operatorErrorText(*this, "client log", e));

  // At most kMaxClientLog bytes; the rest of a longer body is not read.
  std::string body;
  if (r.contentLength && *r.contentLength > 0)
    body.reserve(static_cast<size_t>(std::min<int64_t>(*r.contentLength, kMaxClientLog)));
  char buf[64 * 1024];
  while (body.size() < kMaxClientLog) {
    auto n = r.body().read(buf, std::min(sizeof buf, kMaxClientLog - body.size()));
    if (!n) return writeErr(w, 400, "reading log body: " + n.error().message());
    if (*n == 0) break;
    body.append(buf, *n);
  }

  const std::string* tech = r.tech ? &*r.tech : nullptr;
  Result<std::string> stored = storeClientLog(dir, base, clientLogWriter(tech), body);
  if (!stored) return writeErr(w, 500, operatorErrorText(*this, "client log", stored.error()));
  logf("client session log {} ({} bytes)", *stored, body.size());
  w.writeHeader(204);
}

}  // namespace tarrow::server
