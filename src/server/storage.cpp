// The storage endpoints: where the image store lives and how full its volume is, and
// moving it at run time, adopting the target as it is or migrating the library there.
#include <algorithm>
#include <filesystem>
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

protocol::StorageStatus statusOf(const store::Store& s, const std::string& source, const std::string& fellFrom,
                                 const scrubSettings& scrub) {
  store::StoreStats st = s.Stats();
  volumeSpace space = diskFree(s.Dir());
  store::UncataloguedFiles stray = s.Uncatalogued();
  protocol::StorageStatus out{s.Dir(),          source,      fellFrom,   st.ImageCount, st.ImagesBytes, space.freeBytes,
                              space.totalBytes, stray.Count, stray.Bytes};
  if (scrub.on()) out.Scrub = scrubStatusOf(s.Verifications(), s.CorruptCount(), scrub.interval, now());
  return out;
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
  return statusOf(*s, source, fellFrom, scrub_);  // counts and the volume query outside the lock
}

void Server::handleStorageStatus(http::ResponseWriter& w, http::Request&) { writeJSON(w, 200, storageStatus()); }

void Server::handleStorageChange(http::ResponseWriter& w, http::Request& r) {
  std::optional<protocol::StorageRequest> req = storageRequestFromBody(r);
  if (!req || trimSpace(req->Path).empty()) return writeErr(w, 400, kBadStorageRequest);
  std::string dir = cleanPath(trimSpace(req->Path));
  // A relative path would put the library under whatever the working directory is.
  if (!std::filesystem::path(dir).is_absolute())
    return writeErr(w, 400, kRelativeStorePath + dir);

  // Held until the reply is written: every request that needs the store waits for the
  // whole change, and no capture can begin meanwhile.
  std::unique_lock lk(storeMu_);
  // A store named by the -store flag would come back at the next start, emptied.
  if (storeSource_ == "flag")
    return writeErr(w, 409, "the image store is set with the -store flag (" + store_->Dir() +
                                "): change the flag, or the service's flags, to move it");
  if (activeCaptures() > 0) return writeErr(w, 409, "cannot move the image store while direct captures are active");
  // The current directory in any spelling: copying it onto itself would empty every file.
  if (dir == store_->Dir() || store::SameDirectory(dir, store_->Dir()))
    return writeErr(w, 400, "image store is already at " + dir);
  if (req->Migrate && store::WithinDirectory(dir, store_->Dir()))
    return writeErr(w, 400, "cannot migrate the image store into a folder inside it: " + dir);
  if (!req->Migrate) return adoptStoreLocked(w, dir);

  // A move: the record of it, every file copied and synced with the new catalogs, then
  // config.json naming the new store (the commit point), then the old one cleared. A
  // crash on either side of the commit point leaves one whole library: the next start
  // undoes or finishes the move by the record.
  logf("image store: migrating {} to {}", store_->Dir(), dir);
  if (Error e = saveStoreMove(cfg_.DataDir, {store_->Dir(), dir}))
    return writeErr(w, 500, "cannot record the move of the image store: " + e.message());
  Result<std::unique_ptr<store::Store>> next = store_->Relocate(dir);
  if (!next) {
    (void)clearStoreMove(cfg_.DataDir);
    if (next.error().is(store::ErrStoreBusy))
      return writeErr(w, 409, "cannot move the image store while uploads or other writes into it are in progress");
    return writeErr(w, 422, next.error().message());
  }
  if (Error e = saveConfig(cfg_.DataDir, dir)) {
    // Not committed: the library stays where it was.
    (void)store_->Reactivate();
    store::DiscardMoveTarget(dir, *store_);
    (void)clearStoreMove(cfg_.DataDir);
    return writeErr(w, 500, "the image store was not moved: saving config.json failed: " + e.message());
  }
  std::shared_ptr<store::Store> old = std::move(store_);
  store_ = std::move(*next);
  storeSource_ = "config";
  storeFellFrom_.clear();
  if (Error e = old->FinishMoveTo(*store_))
    logf("WARNING: image store: clearing {} after the move: {} (the next start finishes it)", old->Dir(), e.message());
  else if (Error c = clearStoreMove(cfg_.DataDir); c)
    logf("WARNING: image store: {}", c.message());
  logf("image store now at {} (migrate=true)", dir);
  writeJSON(w, 200, statusOf(*store_, "config", "", scrub_));
}

void Server::adoptStoreLocked(http::ResponseWriter& w, const std::string& dir) {
  // What a move cut short left there is not a library to adopt: it may lack files.
  if (Result<std::string> from = readFile(joinPath(dir, store::kMigratingMarker)); from.ok())
    return writeErr(w, 422, "store: " + dir + " holds an unfinished move of the image library from " +
                                std::string(trimSpace(*from)) +
                                " \xE2\x80\x94 migrate to it again to finish the move, or choose another directory");
  Result<std::unique_ptr<store::Store>> next = store::Store::Open(dir);
  if (!next) return writeErr(w, 422, next.error().message());
  store_ = std::move(*next);
  storeSource_ = "config";
  storeFellFrom_.clear();
  if (Error e = saveConfig(cfg_.DataDir, dir))
    return writeErr(w, 500, "store switched but saving config failed: " + e.message());
  logf("image store now at {} (migrate=false)", dir);
  writeJSON(w, 200, statusOf(*store_, "config", "", scrub_));
}

void Server::finishInterruptedMove() {
  std::optional<StoreMove> move = loadStoreMove(cfg_.DataDir);
  if (!move) return;
  std::unique_lock lk(storeMu_);
  if (loadConfig(cfg_.DataDir) == move->to) {
    // Committed: config.json names the new store. Clear what is left of the old one,
    // once the new one is the store in use (not while it cannot be reached).
    if (!store::SameDirectory(store_->Dir(), move->to)) {
      logf("WARNING: image store: the move from {} to {} is finished once {} can be opened", move->from, move->to,
           move->to);
      return;
    }
    if (Error e = store::FinishMove(move->from, *store_)) {
      logf("WARNING: image store: finishing the move from {}: {}", move->from, e.message());
      return;
    }
    logf("image store: finished the move of the library from {} to {}", move->from, move->to);
  } else {
    // Not committed: the library is where it was; take out the partial copies.
    std::shared_ptr<store::Store> from = store_;
    if (!store::SameDirectory(store_->Dir(), move->from)) {
      auto opened = store::Store::Open(move->from);
      if (!opened) {
        logf("WARNING: image store: cannot undo the unfinished move from {} to {}: {}", move->from, move->to,
             opened.error().message());
        return;
      }
      from = std::move(*opened);
    }
    int64_t bytes = store::DiscardMoveTarget(move->to, *from);
    logf("image store: undid the unfinished move from {} to {}: removed {} bytes of partial copies", move->from,
         move->to, bytes);
  }
  if (Error e = clearStoreMove(cfg_.DataDir)) logf("WARNING: image store: {}", e.message());
}

}  // namespace tarrow::server
