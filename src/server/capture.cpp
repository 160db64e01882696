// Capture sessions: begin, complete, cancel, expiry and the start-up clean-up. A
// session ends exactly once because every end first takes it out of the map; only the
// task that took it goes on to remove its drop.
//
// Locks: the store lock is held for reading from the staging folder's creation until
// the session is in the map, and over a whole completion, cancellation or sweep, so
// that the store cannot be moved under a capture. captureMu_ only ever covers map
// work. Order: storeMu_, then captureMu_.
#include "server/capture.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "os/dir.h"
#include "os/fs.h"
#include "server/capture_share.h"
#include "server/operator_errors.h"
#include "server/reply.h"
#include "server/request_body.h"
#include "server/server.h"
#include "store/files.h"
#include "store/store.h"
#include "util/fsutil.h"
#include "util/log.h"
#include "util/process.h"
#include "util/random.h"
#include "util/textcase.h"

namespace tarrow::server {

namespace {

constexpr size_t kMaxBeginBody = 64 * 1024;
constexpr char kBadBeginBody[] = "body must be JSON capture metadata";

// Whether `name` is a capture id: 12 lower-case hexadecimal characters.
// The system's reason in an error whose text is `prefix` + the reason (the error's whole
// text when it is not), for replies that must not show the server's own paths.
std::string reasonOf(const Error& e, const std::string& prefix) {
  const std::string& m = e.message();
  return m.starts_with(prefix) ? m.substr(prefix.size()) : m;
}

bool isCaptureID(std::string_view name) {
  return name.size() == 12 && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Moves the file `path` of capture `id`, which a stopped server left in "incoming",
// into the images folder of the store in `storeDir` under a new image id: no catalog
// lists it, so the store counts it as uncatalogued and never removes it. A file that
// holds no capture (empty, a link, a special file, a file with other links) is not
// kept. False when the file is kept but could not be moved: it must stay where it is.
bool keepOrphanedCapture(const std::string& storeDir, const std::string& id, const std::string& path) {
  Result<os::Info> st = os::stat(path);
  if (!st) {
    // Nothing was written: no file, or no folder for it to be in.
    Result<os::Info> folder = os::stat(os::parentDir(path));
    if (st.error().is(ErrNotExist) || (folder && folder->kind != os::Kind::Directory)) return true;
    logf("WARNING: capture cleanup: {}", st.error().message());
    return false;
  }
  const char* nothing = st->kind != os::Kind::Regular ? "not a regular file (a link or a special file)"
                        : st->links != 1              ? "a file with other links to it"
                        : st->size == 0               ? "empty"
                                                      : nullptr;
  if (nothing) {
    logf("capture cleanup: {} of orphaned capture {} is not kept: {}", path, id, nothing);
    return true;
  }
  if (Error e = claimCaptureFile(path)) logf("WARNING: capture cleanup: {}", e.message());
  const std::string images = joinPath(storeDir, "images");
  for (int attempt = 0; attempt < 4; ++attempt) {
    Result<std::string> newId = store::newID();
    if (!newId) {
      logf("WARNING: capture cleanup: keeping {}: {}", path, newId.error().message());
      return false;
    }
    const std::string target = joinPath(images, *newId + ".wim");
    if (os::exists(target)) continue;  // an id in use: another one
    if (Error e = os::replaceFile(path, target)) {
      logf("WARNING: capture cleanup: keeping {}: {}", path, e.message());
      return false;
    }
    if (Error e = syncDir(images)) logf("WARNING: capture cleanup: {}", e.message());
    logf("capture cleanup: kept the capture file {} of orphaned capture {} ({} bytes) in the image store as {}; no "
         "catalog lists it (uncatalogued)",
         path, id, st->size, target);
    return true;
  }
  logf("WARNING: capture cleanup: keeping {}: no free image id", path);
  return false;
}

}  // namespace

int Server::activeCaptures() const {
  std::lock_guard lk(captureMu_);
  return static_cast<int>(captures_.size());
}

std::vector<captureSession> Server::listCaptures() const {
  std::vector<captureSession> out;
  {
    std::lock_guard lk(captureMu_);
    for (const auto& [id, c] : captures_) out.push_back(c);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ExpiresAt < b.ExpiresAt; });
  return out;
}

std::optional<captureSession> Server::takeCapture(const std::string& id) {
  std::lock_guard lk(captureMu_);
  auto it = captures_.find(id);
  if (it == captures_.end()) return std::nullopt;
  captureSession s = std::move(it->second);
  captures_.erase(it);
  return s;
}

Result<protocol::CaptureBeginReply> Server::beginCapture(const std::string& host, const std::string& name,
                                                         const std::string& description, const std::string& osName,
                                                         const std::string& category, const std::string& createdBy) {
  cleanupExpiredCaptures(now());
  if (Error e = captureDropUnavailable()) return e;

  Result<std::string> id = randomHex(6);
  if (!id) return id.error();
  Time expires = now() + kCaptureLifetime;

  std::shared_lock storeLock(storeMu_);
  std::string incoming = joinPath(store_->Dir(), "incoming");
  std::string dir = joinPath(incoming, *id);
  // "incoming" is staging space too: only the server's own account may look into it.
  if (Error e = makeDirs(incoming, 0700)) return e;
  if (Error e = os::makeDir(dir, 0700)) return e;

  Result<captureDrop> drop = setupCaptureDrop(*id, dir, host);
  if (!drop) {
    (void)os::removeAll(dir);
    return drop.error();
  }
  captureSession s{
      .ID = *id,
      .Name = name,
      .Description = description,
      .OSName = osName,
      .Category = category,
      .CreatedBy = createdBy,
      .Store = store_,
      .File = joinPath(dir, "capture.wim"),
      .Drop = *drop,
      .ExpiresAt = expires,
  };
  {
    std::lock_guard lk(captureMu_);
    captures_.emplace(*id, s);
  }
  storeLock.unlock();
  return protocol::CaptureBeginReply{*id, drop->Share, drop->UNCPath, drop->Username, drop->Password, expires};
}

Result<protocol::ImageInfo> Server::completeCapture(const std::string& id) {
  std::shared_lock storeLock(storeMu_);
  std::optional<captureSession> s = takeCapture(id);
  if (!s) return ErrCaptureNotFound;

  // The file is first taken out of the share into "incoming" itself, where the
  // client's account cannot reach: from then on the client can neither swap it for a
  // link nor change it while it is checked, hashed and moved into the store.
  const std::string held = joinPath(store::parentDir(s->Drop.Dir), s->ID + ".wim");
  auto stored = [&]() -> Result<protocol::ImageInfo> {
    if (Error e = os::replaceFile(s->File, held)) {
      if (e.is(ErrNotExist)) return Error::make("capture.wim not found in the capture share");
      logf("direct capture {}: {}", s->ID, e.message());
      return Error::make("capture.wim could not be taken from the capture share: " +
                         reasonOf(e, "rename " + s->File + " " + held + ": "));
    }
    Result<os::Info> st = os::stat(held);
    if (!st) return st.error();
    if (st->kind == os::Kind::Directory || (st->kind == os::Kind::Regular && st->size == 0))
      return Error::make("captured WIM is empty or unreadable");
    if (st->kind != os::Kind::Regular)
      return Error::make("capture.wim in the capture share is not a regular file (a link or a special file)");
    if (st->links != 1) return Error::make("capture.wim in the capture share has other links to it");
    if (Error e = claimCaptureFile(held)) return e;
    Result<protocol::ImageInfo> info = s->Store->CreateFromFile(
        store::ImageMeta{s->Name, s->Description, s->OSName, s->Category, s->CreatedBy}, held);
    if (!info) return info.error();
    logf("direct capture {} stored as {} ({} bytes)", quote(s->Name), info->ID, info->SizeBytes);
    return info;
  }();
  // The session is over whatever happened: a failed completion is final. Whatever was
  // taken out of the share and not filed goes with the drop.
  (void)os::removeAll(held);
  cleanupCaptureDrop(s->Drop);
  return stored;
}

void Server::cancelCapture(const std::string& id) {
  std::shared_lock storeLock(storeMu_);
  if (std::optional<captureSession> s = takeCapture(id)) cleanupCaptureDrop(s->Drop);
}

void Server::cleanupExpiredCaptures(Time at) {
  std::shared_lock storeLock(storeMu_);
  std::vector<captureSession> expired;
  {
    std::lock_guard lk(captureMu_);
    for (auto it = captures_.begin(); it != captures_.end();) {
      if (it->second.ExpiresAt < at) {
        expired.push_back(std::move(it->second));
        it = captures_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const captureSession& s : expired) {
    logf("cleaning up expired direct capture session {}", s.ID);
    cleanupCaptureDrop(s.Drop);
  }
}

void Server::cleanupOrphanedCaptureDirs() {
  const std::string storeDir = getStore()->Dir();
  const std::string incoming = joinPath(storeDir, "incoming");
  std::vector<std::string> names;
  // No "incoming" (or not readable): no folder was left.
  if (Result<std::vector<os::DirEntry>> entries = os::listDir(incoming))
    for (os::DirEntry& e : *entries) names.push_back(std::move(e.name));
  std::sort(names.begin(), names.end());
  std::set<std::string> dropsRemoved;
  for (const std::string& name : names) {
    const std::string path = joinPath(incoming, name);
    // A capture's staging folder "<id>", and "<id>.wim", the file a completion had
    // taken out of the share when the server stopped. The session is lost, but its
    // share and account are still there, and what the client wrote is kept.
    Result<os::Info> st = os::stat(path);
    const bool isDir = st && st->kind == os::Kind::Directory;
    const std::string id = isDir ? name : name.ends_with(".wim") ? name.substr(0, name.size() - 4) : "";
    if (isCaptureID(id)) {
      if (dropsRemoved.insert(id).second) removeOrphanedCaptureDrop(id);
      if (!keepOrphanedCapture(storeDir, id, isDir ? joinPath(path, "capture.wim") : path)) {
        logf("WARNING: capture cleanup: {} is left where it is", path);
        continue;
      }
      if (!os::exists(path)) continue;  // the file itself was kept
    }
    if (Error e = os::removeAll(path))
      logf("capture cleanup: failed to remove orphaned capture dir {}: {}", path, e.message());
    else
      logf("capture cleanup: removed orphaned capture dir {} (left over from a previous run)", path);
  }
  // Shares and accounts whose staging folder is gone (the store was another one then).
  for (const std::string& id : leftoverCaptureDropIds())
    if (dropsRemoved.insert(id).second) removeOrphanedCaptureDrop(id);
}

void Server::captureJanitor(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  while (!stop.stop_requested()) {
    cv.wait_for(lk, stop, kCaptureSweepInterval, [] { return false; });  // wakes early only to stop
    if (stop.stop_requested()) return;
    lk.unlock();
    cleanupExpiredCaptures(now());
    lk.lock();
  }
}

// ---- Handlers --------------------------------------------------------------------------

void Server::handleBeginCapture(http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> body = readBody(r, kMaxBeginBody);
  protocol::CaptureBeginRequest req;
  if (!body || json::decodeInto(*body, req)) return writeErr(w, 400, kBadBeginBody);
  std::string name(trimSpace(req.Name));
  if (name.empty()) return writeErr(w, 400, "capture name is required");
  if (r.tech && !r.tech->empty()) req.CreatedBy = *r.tech;

  auto reply = beginCapture(requestHost(r), name, req.Description, req.OSName,
                            std::string(trimSpace(req.Category)), req.CreatedBy);
  if (!reply) {
    if (reply.error().is(ErrCaptureNotSupported)) return writeErr(w, 501, reply.error().message());
    std::string text = operatorErrorText(*this, "direct capture setup failed", reply.error());
    return writeErr(w, 500, "direct capture setup failed: " + text);
  }
  writeJSON(w, 201, *reply);
}

void Server::handleCompleteCapture(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.pathValue("id");
  auto info = completeCapture(id);
  if (!info) {
    if (info.error().is(ErrCaptureNotFound)) return writeErr(w, 404, ErrCaptureNotFound.message());
    std::string text = operatorErrorText(*this, "finalizing capture " + id + " failed", info.error());
    return writeErr(w, 500, "finalizing capture failed: " + text);
  }
  writeJSON(w, 201, *info);
}

void Server::handleCancelCapture(http::ResponseWriter& w, http::Request& r) {
  cancelCapture(r.pathValue("id"));
  w.writeHeader(204);
}

void Server::TEST_addCapture(const std::string& id) {
  std::lock_guard lk(captureMu_);
  captures_[id].ID = id;
}

}  // namespace tarrow::server
