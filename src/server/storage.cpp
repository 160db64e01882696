// The storage endpoints: where the image store lives and how full its volume is, and
// moving it at run time, adopting the target as it is or migrating the library there.
#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "protocol/storage_records.h"
#include "server/diskfree.h"
#include "server/reply.h"
#include "server/request_body.h"
#include "server/server.h"
#include "util/fsutil.h"
#include "util/log.h"
#include "util/textcase.h"

namespace tarrow::server {

namespace {

constexpr char kBadStorageRequest[] = "body must be JSON: {\"path\": \"...\", \"migrate\": true|false}";

// A storage request is one short path. At most this much of a body is read.
constexpr size_t kMaxStorageBody = 64 << 10;

// The first JSON value of the body as a StorageRequest; whatever follows the value is
// not looked at. Nothing when the body cannot be read or holds no such value.
std::optional<protocol::StorageRequest> storageRequestFromBody(http::Request& r) {
  std::optional<std::string> body = readBodyPrefix(r, kMaxStorageBody);
  if (!body) return std::nullopt;
  std::optional<json::Value> v = decodeFirstValue(std::move(*body));
  if (!v) return std::nullopt;
  protocol::StorageRequest req;
  if (json::read(*v, req)) return std::nullopt;
  return req;
}

protocol::StorageStatus statusOf(const store::Store& s, const std::string& source, const std::string& fellFrom) {
  store::StoreStats st = s.Stats();
  volumeSpace space = diskFree(s.Dir());
  store::UncataloguedFiles stray = s.Uncatalogued();
  return {s.Dir(),          source,          fellFrom,    st.ImageCount, st.ImagesBytes, space.freeBytes,
          space.totalBytes, stray.Count, stray.Bytes};
}

}  // namespace

protocol::StorageStatus Server::storageStatus() const {
  std::shared_ptr<store::Store> s;
  std::string source, fellFrom;
  {
    std::shared_lock lk(storeMu_);
    s = store_;
    source = storeSource_;
    fellFrom = storeFellFrom_;
  }
  return statusOf(*s, source, fellFrom);  // counts and the volume query outside the lock
}

void Server::handleStorageStatus(http::ResponseWriter& w, http::Request&) { writeJSON(w, 200, storageStatus()); }

void Server::handleStorageChange(http::ResponseWriter& w, http::Request& r) {
  std::optional<protocol::StorageRequest> req = storageRequestFromBody(r);
  if (!req || trimSpace(req->Path).empty()) return writeErr(w, 400, kBadStorageRequest);
  std::string dir = cleanPath(trimSpace(req->Path));

  // Held until the reply is written: every request that needs the store waits for the
  // whole change, and no capture can begin meanwhile.
  std::unique_lock lk(storeMu_);
  if (activeCaptures() > 0) return writeErr(w, 409, "cannot move the image store while direct captures are active");
  // The current directory in any spelling: copying it onto itself would empty every file.
  if (dir == store_->Dir() || store::SameDirectory(dir, store_->Dir()))
    return writeErr(w, 400, "image store is already at " + dir);
  if (req->Migrate && store::WithinDirectory(dir, store_->Dir()))
    return writeErr(w, 400, "cannot migrate the image store into a folder inside it: " + dir);

  if (req->Migrate) logf("image store: migrating {} to {}", store_->Dir(), dir);
  Result<std::unique_ptr<store::Store>> next = req->Migrate ? store_->Relocate(dir) : store::Store::Open(dir);
  if (!next) {
    if (next.error().is(store::ErrStoreBusy))
      return writeErr(w, 409, "cannot move the image store while uploads or other writes into it are in progress");
    return writeErr(w, 422, next.error().message());
  }
  store_ = std::move(*next);
  storeSource_ = "config";
  storeFellFrom_.clear();
  if (Error e = saveConfig(cfg_.DataDir, dir))
    return writeErr(w, 500, "store switched but saving config failed: " + e.message());
  logf("image store now at {} (migrate={})", dir, req->Migrate ? "true" : "false");
  writeJSON(w, 200, statusOf(*store_, "config", ""));
}

}  // namespace tarrow::server
