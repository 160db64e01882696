#include "store/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>


#include "util/fsutil.h"
#include "util/json.h"
#include "util/log.h"
#include "util/random.h"

namespace tarrow::store {

namespace {

constexpr char kWriteTest[] = ".ostrevaine-write-test";

// Writes "ok" to the write-test file (created or truncated, mode 0644).
Error writeTestFile(const std::string& path) {
  File f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!f.isOpen()) return osError("open", path, errno);
  if (::write(f.fd(), "ok", 2) != 2) return osError("write", path, errno ? errno : EIO);
  if (::close(f.release()) != 0) return osError("close", path, errno);
  return {};
}

// An id names files in the store's folders, so it must stay one plain name there.
// The store's own ids always are; a catalog file edited or restored from elsewhere
// might hold anything.
bool safeFileID(const std::string& id) {
  return id.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

}  // namespace

Result<std::string> newID() {
  auto id = randomHex(6);
  if (!id.ok()) return Error::wrap("store: ", id.error());
  return id;
}

// ---- Layout ----------------------------------------------------------------------------

std::string Store::catalogPath() const { return joinPath(dir_, "catalog.json"); }
std::string Store::imagePath(const std::string& id) const {
  return joinPath(dir_, "images/" + id + ".wim");
}
std::string Store::driversPath() const { return joinPath(dir_, "drivers.json"); }
std::string Store::driverZipPath(const std::string& id) const {
  return joinPath(dir_, "drivers/" + id + ".zip");
}
std::string Store::profilesPath() const { return joinPath(dir_, "profiles.json"); }

// ---- Opening ---------------------------------------------------------------------------

Result<std::unique_ptr<Store>> Store::Open(const std::string& dir) {
  if (Error e = makeDirs(joinPath(dir, "images"), 0755)) return e;
  if (Error e = makeDirs(joinPath(dir, "drivers"), 0755)) return e;

  std::string probe = joinPath(dir, kWriteTest);
  if (Error e = writeTestFile(probe))
    return Error::wrapped("store: " + dir + " is not writable: " + e.message(), e);
  ::unlink(probe.c_str());

  std::unique_ptr<Store> s(new Store(dir));
  if (Error e = s->loadCatalog()) return e;
  if (Error e = s->loadDrivers()) return e;
  if (Error e = s->loadProfiles()) return e;
  return s;
}

Error Store::loadCatalog() {
  std::string path = catalogPath();
  Result<std::string> text = readFile(path);
  if (!text) return text.error().is(ErrNotExist) ? Error() : text.error();

  Result<std::vector<ImageInfo>> list = json::decodeList<ImageInfo>(*text);
  Error err = list.error();
  if (!err) {
    for (const ImageInfo& info : *list)
      if (!safeFileID(info.ID)) {
        err = Error::make("image id " + quote(info.ID) + " is not a plain file name");
        break;
      }
  }
  if (err) return Error::wrapped("store: corrupt catalog " + path + ": " + err.message(), err);

  // No lock yet: the store is not shared before Open returns.
  for (ImageInfo& info : *list) catalog_[info.ID] = std::move(info);  // a later duplicate wins
  return {};
}

// ---- The catalog file ------------------------------------------------------------------

std::vector<ImageInfo> Store::listLocked() const {
  std::vector<ImageInfo> out;
  out.reserve(catalog_.size());
  for (const auto& [id, info] : catalog_) out.push_back(info);
  // Newest first; equal times in id order, so the file does not churn between rewrites.
  std::sort(out.begin(), out.end(), [](const ImageInfo& a, const ImageInfo& b) {
    return a.CreatedAt != b.CreatedAt ? a.CreatedAt > b.CreatedAt : a.ID < b.ID;
  });
  return out;
}

Error Store::saveLocked() {
  return writeFileAtomic(catalogPath(), json::encodeIndent(json::toValue(listLocked())), 0644);
}

Error Store::commitLocked(Error (Store::*save)(), const std::function<void()>& undo) {
  Error err = (this->*save)();
  if (err) {
    undo();
    (void)(this->*save)();
  }
  return err;
}

// ---- Look-ups --------------------------------------------------------------------------

std::vector<ImageInfo> Store::List() const {
  std::lock_guard<std::mutex> l(mu);
  return listLocked();
}

Result<ImageInfo> Store::Get(const std::string& id) const {
  std::lock_guard<std::mutex> l(mu);
  auto it = catalog_.find(id);
  if (it == catalog_.end()) return ErrImageNotFound;
  return it->second;
}

Result<std::string> Store::ImageFilePath(const std::string& id) const {
  std::lock_guard<std::mutex> l(mu);
  if (!catalog_.count(id)) return ErrImageNotFound;
  return imagePath(id);
}

std::vector<std::string> Store::Categories() const {
  std::set<std::string> set;
  {
    std::lock_guard<std::mutex> l(mu);
    for (const auto& [id, info] : catalog_)
      if (!info.Category.empty()) set.insert(info.Category);
  }
  return {set.begin(), set.end()};
}

StoreStats Store::Stats() const {
  std::lock_guard<std::mutex> l(mu);
  StoreStats st;
  st.ImageCount = static_cast<int64_t>(catalog_.size());
  for (const auto& [id, info] : catalog_) st.ImagesBytes += info.SizeBytes;
  return st;
}

}  // namespace tarrow::store
