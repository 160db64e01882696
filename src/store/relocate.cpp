// Moving the whole library to another directory, the writers that hold such a move
// off, and retiring a store whose directory has been taken over by another Store.

#include <vector>

#include "os/dir.h"
#include "os/fs.h"
#include "store/store.h"
#include "util/fsutil.h"
#include "util/log.h"

namespace tarrow::store {

namespace {

// Whether two paths name the same existing file or directory (its identity on the
// volume), whatever their spelling: links, bind mounts, ".." detours, letter case on
// Windows.
bool sameEntry(const std::string& a, const std::string& b) {
  Result<bool> same = os::sameFile(a, b);
  return same.ok() && *same;
}

// os::copyFile, except onto the source itself: that would empty the file before reading it.
Error copyApart(const std::string& src, const std::string& dst) {
  if (sameEntry(src, dst)) return Error::make(dst + " is " + src + " itself");
  return os::copyFile(src, dst);
}

}  // namespace

bool SameDirectory(const std::string& a, const std::string& b) { return sameEntry(a, b); }

bool WithinDirectory(const std::string& path, const std::string& dir) {
  if (!os::exists(dir)) return false;
  Result<std::string> abs = os::absolutePath(path);
  std::string p = abs.ok() ? *abs : cleanPath(path);
  for (;;) {
    if (sameEntry(p, dir)) return true;
    std::string up = parentDir(p);
    if (up == p || p == ".") return false;  // the root, or the volume's
    p = std::move(up);
  }
}

// ---- Writers in progress -----------------------------------------------------------------

Store::WriteGuard::~WriteGuard() {
  if (!s_) return;
  std::lock_guard<std::mutex> l(s_->mu);
  --s_->writers_;
}

Result<Store::WriteGuard> Store::BeginWrite() {
  std::lock_guard<std::mutex> l(mu);
  if (retired_) return ErrStoreMoved;
  ++writers_;
  return WriteGuard(this);
}

Error Store::Retire() {
  std::lock_guard<std::mutex> l(mu);
  if (writers_ > 0) return ErrStoreBusy;
  retired_ = true;
  return {};
}

Error Store::Reactivate() {
  std::lock_guard<std::mutex> l(mu);
  retired_ = false;
  Error e = saveLocked();
  if (Error d = saveDriversLocked(); !e) e = d;
  if (Error p = saveProfilesLocked(); !e) e = p;
  return e;
}

// ---- Relocation ----------------------------------------------------------------------------

Error Store::copyFilesLocked(Store& to) {
  size_t n = 0;
  for (const auto& [id, info] : catalog_) {
    if (Error e = copyApart(imagePath(id), to.imagePath(id)))
      return Error::wrapped("store: migrating image " + id + ": " + e.message(), e);
    to.catalog_[id] = info;  // `to` is not shared yet
    logf("store: migrated image {} ({} of {}, {} bytes)", id, ++n, catalog_.size(), info.SizeBytes);
  }
  for (const auto& [id, pack] : drivers_) {
    if (Error e = copyApart(driverZipPath(id), to.driverZipPath(id)))
      return Error::wrapped("store: migrating driver pack " + id + ": " + e.message(), e);
    to.drivers_[id] = pack;  // replaces a pack of the same id the target held
  }
  // Each copy is synced; its name in the folder must be as durable before a catalog
  // lists it.
  if (Error e = syncDir(joinPath(to.dir_, "images"))) return e;
  return syncDir(joinPath(to.dir_, "drivers"));
}

namespace {

// The size of a file removed, or 0 when it was not there.
int64_t unlinkCounting(const std::string& path) {
  Result<os::Info> i = os::stat(path);
  if (!i || os::removeFile(path)) return 0;
  return i->size;
}

// The catalogs of a store directory, in the order they are let go.
std::vector<std::string> catalogFiles(const std::string& dir) {
  return {joinPath(dir, "catalog.json"), joinPath(dir, "drivers.json"), joinPath(dir, "profiles.json")};
}

bool exists(const std::string& path) { return os::exists(path); }

}  // namespace

Error FinishMove(const std::string& from, const Store& to) {
  // The marker first: from here on a start on the old directory says where the
  // library went. Then the catalogs, so that none ever lists a missing file, then the
  // files, and last the target's own marker.
  if (Error e = writeFileAtomic(joinPath(from, kMovedMarker), to.dir_ + "\n", 0644)) return e;
  for (const std::string& f : catalogFiles(from)) (void)os::removeIfExists(f);
  (void)syncDir(from);
  std::lock_guard<std::mutex> l(to.mu);
  for (const auto& [id, info] : to.catalog_) (void)os::removeIfExists(joinPath(from, "images/" + id + ".wim"));
  for (const auto& [id, pack] : to.drivers_) (void)os::removeIfExists(joinPath(from, "drivers/" + id + ".zip"));
  (void)os::removeIfExists(joinPath(to.dir_, kMigratingMarker));
  return syncDir(to.dir_);
}

int64_t DiscardMoveTarget(const std::string& target, const Store& from) {
  // Never the source's own files, whatever way the target reaches them.
  if (sameEntry(target, from.dir_)) return 0;
  const bool ownImages = sameEntry(joinPath(target, "images"), joinPath(from.dir_, "images"));
  const bool ownDrivers = sameEntry(joinPath(target, "drivers"), joinPath(from.dir_, "drivers"));
  int64_t bytes = 0;
  for (const std::string& f : catalogFiles(target)) bytes += unlinkCounting(f);
  {
    std::lock_guard<std::mutex> l(from.mu);
    for (const auto& [id, info] : from.catalog_)
      if (!ownImages) bytes += unlinkCounting(joinPath(target, "images/" + id + ".wim"));
    for (const auto& [id, pack] : from.drivers_)
      if (!ownDrivers) bytes += unlinkCounting(joinPath(target, "drivers/" + id + ".zip"));
  }
  (void)os::removeIfExists(joinPath(target, kMigratingMarker));
  (void)syncDir(target);
  return bytes;
}

Result<std::unique_ptr<Store>> Store::Relocate(const std::string& target) {
  std::unique_lock<std::mutex> l(mu);
  if (retired_) return ErrStoreMoved;
  if (writers_ > 0) return ErrStoreBusy;

  // 1. A store already there is adopted, never merged into; what an unfinished move
  // left there is cleared and the move done again.
  const std::string marker = joinPath(target, kMigratingMarker);
  Error self = Error::make("store: " + target + " is the image store's own directory");
  if (!exists(marker) && exists(joinPath(target, "catalog.json")))
    return Error::make("store: " + target +
                       " already contains an Ostrevaine store \xE2\x80\x94 set it without migration to adopt it instead");
  // The same folders reached another way (a link) would have the copies, and the
  // clearing of a failed attempt, land on the originals.
  if (sameEntry(target, dir_) || sameEntry(joinPath(target, "images"), joinPath(dir_, "images")) ||
      sameEntry(joinPath(target, "drivers"), joinPath(dir_, "drivers")))
    return self;
  if (exists(marker)) {
    l.unlock();  // DiscardMoveTarget takes mu itself
    int64_t bytes = DiscardMoveTarget(target, *this);
    l.lock();
    if (retired_) return ErrStoreMoved;
    if (writers_ > 0) return ErrStoreBusy;
    logf("store: cleared what an unfinished move left in {} ({} bytes) to move there again", target, bytes);
  }

  // 2. The marker, before anything else is put there; a library coming back to a
  // directory it once left takes that directory's moved-to note away.
  if (Error e = makeDirs(target, 0755)) return e;
  if (Error e = writeFileAtomic(marker, dir_ + "\n", 0644)) return e;
  (void)os::removeIfExists(joinPath(target, kMovedMarker));

  // Whatever fails from here on takes out what was put into the target.
  auto undo = [&](Error e) -> Error {
    l.unlock();
    DiscardMoveTarget(target, *this);
    l.lock();
    return e;
  };

  // 3. The target as a store of its own: folders, write test, its packs and profiles.
  Result<std::unique_ptr<Store>> opened = Open(target);
  if (!opened) return undo(opened.error());
  Store& to = **opened;

  {
    std::lock_guard<std::mutex> tl(to.mu);  // not shared yet; the save helpers require it
    // 4. Every file, copied and synced.
    Error e = copyFilesLocked(to);
    // 5. Profiles carry no files.
    for (const auto& [id, p] : profiles_) to.profiles_[id] = p;
    // 6. The new catalogs, only now that every file they list is in place.
    if (!e) e = to.saveLocked();
    if (!e) e = to.saveDriversLocked();
    if (!e) e = to.saveProfilesLocked();
    if (e) {
      to.catalog_.clear();
      to.drivers_.clear();
      return undo(e);
    }
  }

  // 7. Never saved again: a request that fetched this store before the move must not
  // write a catalog back. The files stay until FinishMoveTo.
  retired_ = true;
  return opened;
}

Error Store::FinishMoveTo(const Store& to) {
  Error e = FinishMove(dir_, to);
  std::lock_guard<std::mutex> l(mu);
  catalog_.clear();
  drivers_.clear();
  profiles_.clear();
  return e;
}

}  // namespace tarrow::store
