// Moving the whole library to another directory, the writers that hold such a move
// off, and retiring a store whose directory has been taken over by another Store.

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "store/store.h"
#include "util/fsutil.h"
#include "util/log.h"

namespace tarrow::store {

namespace {

// Whether two paths name the same existing file or directory (device and inode),
// whatever their spelling: links, bind mounts, ".." detours.
bool sameEntry(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// copyFile, except onto the source itself: that would empty the file before reading it.
Error copyApart(const std::string& src, const std::string& dst) {
  if (sameEntry(src, dst)) return Error::make(dst + " is " + src + " itself");
  return copyFile(src, dst);
}

}  // namespace

bool SameDirectory(const std::string& a, const std::string& b) { return sameEntry(a, b); }

bool WithinDirectory(const std::string& path, const std::string& dir) {
  struct stat sd{};
  if (::stat(dir.c_str(), &sd) != 0) return false;
  char* cwd = ::getcwd(nullptr, 0);
  std::string p = cleanPath(path.starts_with('/') || !cwd ? path : joinPath(cwd, path));
  ::free(cwd);
  for (;;) {
    struct stat sp{};
    if (::stat(p.c_str(), &sp) == 0 && sp.st_dev == sd.st_dev && sp.st_ino == sd.st_ino) return true;
    if (p == "/" || p == ".") return false;
    p = parentDir(p);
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

Result<std::unique_ptr<Store>> Store::Relocate(const std::string& target) {
  std::lock_guard<std::mutex> l(mu);
  if (retired_) return ErrStoreMoved;
  if (writers_ > 0) return ErrStoreBusy;

  // 1. A store already there is adopted, never merged into.
  struct stat st{};
  if (::lstat(joinPath(target, "catalog.json").c_str(), &st) == 0)
    return Error::make("store: " + target +
                       " already contains an Ostrevaine store \xE2\x80\x94 set it without migration to adopt it instead");
  Error self = Error::make("store: " + target + " is the image store's own directory");
  if (sameEntry(target, dir_)) return self;

  // 2. The target as a store of its own: folders, write test, its packs and profiles.
  Result<std::unique_ptr<Store>> opened = Open(target);
  if (!opened) return opened.error();
  Store& to = **opened;
  if (sameEntry(target, dir_) || sameEntry(joinPath(target, "images"), joinPath(dir_, "images")) ||
      sameEntry(joinPath(target, "drivers"), joinPath(dir_, "drivers")))
    return self;

  {
    std::lock_guard<std::mutex> tl(to.mu);  // not shared yet; the save helpers require it
    // 3-4. Every file, copied and synced.
    if (Error e = copyFilesLocked(to)) return e;
    // 5. Profiles carry no files.
    for (const auto& [id, p] : profiles_) to.profiles_[id] = p;
    // 6. The new catalogs, only now that every file they list is in place.
    if (Error e = to.saveLocked()) return e;
    if (Error e = to.saveDriversLocked()) return e;
    if (Error e = to.saveProfilesLocked()) return e;
  }

  // 7. The old directory lets go of what moved: the catalogs first, so that they never
  // list a missing file, even after a crash half-way. Failures leave strays, nothing
  // worse.
  for (const std::string& f : {catalogPath(), driversPath(), profilesPath()}) ::unlink(f.c_str());
  (void)syncDir(dir_);
  for (const auto& [id, info] : catalog_) ::unlink(imagePath(id).c_str());
  for (const auto& [id, pack] : drivers_) ::unlink(driverZipPath(id).c_str());

  // 8. Empty, and never saved again: a request that fetched this store before the
  // move must not write a catalog back into the old directory.
  catalog_.clear();
  drivers_.clear();
  profiles_.clear();
  retired_ = true;
  return opened;
}

}  // namespace tarrow::store
