#include "server/server.h"

#include "protocol/records.h"
#include "server/reply.h"
#include "util/fsutil.h"

namespace tarrow::server {

Result<std::unique_ptr<Server>> Server::New(const std::string& dataDir, const std::string& storeDir,
                                            const std::string& name, const std::string& version) {
  std::unique_ptr<Server> s(new Server());
  s->cfg_ = Config{dataDir, storeDir, name, version};

  // 1. The data directory.
  if (Error e = makeDirs(dataDir, 0755)) return e;

  // 2-5. The image store: the -store flag, else the saved setting, else the built-in
  // directory. Opening it (with the fallback for a saved location that fails) joins
  // here with the image store.
  std::string builtIn = joinPath(dataDir, "store");
  std::string saved = loadConfig(dataDir);
  s->storeDir_ = !storeDir.empty() ? storeDir : !saved.empty() ? saved : builtIn;

  // 6. The credential store (auth.json).
  auto creds = openAuth(dataDir);
  if (!creds.ok()) return creds.error();
  s->auth_ = std::move(*creds);

  // 7. The TLS identity.
  auto id = tlsutil::EnsureCert(dataDir, {});
  if (!id.ok()) return id.error();
  s->tlsCert_ = id->cert;
  s->fingerprint_ = id->fingerprint;

  // 8. The event log, 10-11. capture clean-up and janitor join here.
  return s;
}

bool Server::Secured() const { return !auth_->setupRequired(); }

std::string Server::StorePath() const { return storeDir_; }

void Server::handlePing(http::ResponseWriter& w, http::Request&) {
  writeJSON(w, 200, protocol::PingReply{"ostrevaine", cfg_.Name, cfg_.Version, Secured(), fingerprint_});
}

}  // namespace tarrow::server
