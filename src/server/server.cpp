#include "server/server.h"

#include <shared_mutex>

#include "protocol/records.h"
#include "server/backup.h"
#include "server/reply.h"
#include "server/servicing.h"
#include "util/fsutil.h"
#include "util/log.h"

namespace tarrow::server {

Result<std::unique_ptr<Server>> Server::New(const std::string& dataDir, const std::string& storeDir,
                                            const std::string& name, const std::string& version) {
  std::unique_ptr<Server> s(new Server());
  s->cfg_ = Config{dataDir, storeDir, name, version};

  // 1. The data directory.
  if (Error e = makeDirs(dataDir, 0755)) return e;
  // A restore that a crash cut short in the middle of its swap is undone before any of
  // its files (config.json among them) is read.
  if (Error e = undoInterruptedRestore(dataDir)) return e;

  // 2-5. The image store: the -store flag, else the saved setting, else the built-in
  // directory. Only a saved location that fails falls back to the built-in one.
  std::string builtIn = joinPath(dataDir, "store");
  std::string saved = loadConfig(dataDir);
  std::string dir = builtIn, source = "default";
  if (!storeDir.empty()) {
    dir = storeDir;
    source = "flag";
  } else if (!saved.empty()) {
    dir = saved;
    source = "config";
  }
  auto opened = store::Store::Open(dir);
  if (!opened.ok() && source == "config") {
    logf("WARNING: configured image store {} is unavailable ({}); falling back to the built-in store at {}. "
         "Reconnect the drive or set a new location in the console (storage) to restore your image library.",
         quote(saved), opened.error().message(), builtIn);
    opened = store::Store::Open(builtIn);
    source = "fallback";
    s->storeFellFrom_ = saved;
  }
  if (!opened.ok()) return opened.error();
  s->store_ = std::move(*opened);
  s->storeSource_ = source;
  s->finishInterruptedMove();

  // 6. The credential store (auth.json).
  auto creds = openAuth(dataDir);
  if (!creds.ok()) return creds.error();
  s->auth_ = std::move(*creds);

  // 7. The TLS identity.
  auto id = tlsutil::EnsureCert(dataDir, {});
  if (!id.ok()) return id.error();
  s->tlsCert_ = id->cert;
  s->fingerprint_ = id->fingerprint;

  // 8. The event log; its file is created by the first report.
  s->events_ = std::make_unique<eventLog>(joinPath(dataDir, "events.ndjson"));

  // 10. What an earlier run left behind: restores cut short, servicing folders, and
  // captures with their shares, accounts and files.
  tidyRestoreLeftovers(dataDir, s->store_->Dir(), tempDir());
  removeLeftoverServicingDirs();
  s->cleanupOrphanedCaptureDirs();

  // 11. The capture janitor, for the life of the server.
  s->janitor_ = std::jthread([srv = s.get()](std::stop_token stop) { srv->captureJanitor(stop); });
  // The WIM metadata images lack, then the scrub.
  s->scrub_ = loadScrubSettings(dataDir);
  s->checker_ = std::jthread([srv = s.get()](std::stop_token stop) { srv->backgroundChecks(stop); });
  return s;
}

Error Server::Flush() { return auth_->flushLastUse(); }

bool Server::Secured() const { return !auth_->setupRequired(); }

std::shared_ptr<store::Store> Server::getStore() const {
  std::shared_lock lk(storeMu_);
  return store_;
}

std::shared_ptr<store::Store> Server::getStore(http::Request& r) const {
  if (!r.onLoop()) return getStore();
  std::shared_lock lk(storeMu_, std::defer_lock);
  if (!lockBriefly(lk)) r.deferToThread();
  return lk ? store_ : nullptr;
}

std::string Server::StorePath() const { return getStore()->Dir(); }

void Server::handlePing(http::ResponseWriter& w, http::Request&) {
  writeJSON(w, 200, protocol::PingReply{"ostrevaine", cfg_.Name, cfg_.Version, Secured(), fingerprint_});
}

}  // namespace tarrow::server
