#include "store/store.h"

#include <algorithm>
#include <set>

#include "os/dir.h"
#include "os/file.h"
#include "os/fs.h"
#include "os/volume.h"
#include "util/fsutil.h"
#include "util/json.h"
#include "util/log.h"
#include "util/random.h"
#include "util/rwlock.h"

namespace tarrow::store {

namespace {

constexpr char kWriteTest[] = ".ostrevaine-write-test";

// Writes "ok" to the write-test file (created or truncated, mode 0644).
Error writeTestFile(const std::string& path) {
  Result<os::File> f = os::create(path, {.mode = 0644});
  if (!f) return f.error();
  if (Error e = f->write("ok")) return e;
  return f->close();
}

// An id names files in the store's folders, so it must stay one plain name there.
// The store's own ids always are; a catalog file edited or restored from elsewhere
// might hold anything.
bool safeFileID(const std::string& id) {
  return id.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

constexpr std::string_view kPartSuffix = ".part";
// A payload file renamed aside for its removal on a full volume (removeEntryLocked).
constexpr std::string_view kDeletingSuffix = ".deleting";

// The names in a folder; none when it cannot be read.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  Result<std::vector<os::DirEntry>> entries = os::listDir(dir);
  if (!entries) return out;
  for (os::DirEntry& e : *entries) out.push_back(std::move(e.name));
  return out;
}

// What a regular file is; nothing when there is none.
std::optional<os::Info> regularFile(const std::string& path) {
  Result<os::Info> i = os::stat(path);
  if (!i || i->kind != os::Kind::Regular) return std::nullopt;
  return *i;
}

// The size of a regular file; -1 when there is none.
int64_t regularFileSize(const std::string& path) {
  std::optional<os::Info> i = regularFile(path);
  return i ? i->size : -1;
}

// The bytes available on the volume that holds `dir`; -1 when unknown.
int64_t freeBytes(const std::string& dir) {
  Result<os::VolumeSpace> v = os::volumeSpace(dir);
  return v ? static_cast<int64_t>(v->available) : -1;
}

// Empties a file and syncs it, which gives its space back to the volume.
Error emptyFile(const std::string& path) {
  Result<os::File> f = os::openReadWrite(path);
  if (!f) return f.error();
  if (Error e = f->truncate(0)) return e;
  return f->sync();
}

struct Tidied {
  int64_t parts = 0, partBytes = 0;
};

// Tidies one payload folder whose files are "<id><ext>" and whose entries (records
// with a SizeBytes) are `entries`, rewritten by `save`: removes partial uploads, and
// finishes or undoes removals that a crash cut short.
template <class Map>
void tidyFolder(const std::string& folder, const std::string& ext, Map& entries,
                const std::function<Error()>& save, Tidied& t) {
  const std::string asideSuffix = ext + std::string(kDeletingSuffix);
  for (const std::string& name : namesIn(folder)) {
    const std::string path = joinPath(folder, name);
    if (name.ends_with(kPartSuffix)) {
      int64_t size = regularFileSize(path);
      if (size >= 0 && !os::removeFile(path)) ++t.parts, t.partBytes += size;
      continue;
    }
    if (!name.ends_with(asideSuffix)) continue;
    const std::string id = name.substr(0, name.size() - asideSuffix.size());
    const std::string payload = joinPath(folder, id + ext);
    auto it = entries.find(id);
    if (it != entries.end() && regularFileSize(payload) < 0) {
      if (regularFileSize(path) == it->second.SizeBytes) {
        // Stopped before the file was emptied: the removal was never confirmed, and the
        // file is whole, so it goes back.
        if (Error e = os::replaceFile(path, payload))
          logf("WARNING: store: cannot put {} back: {}", path, e.message());
        continue;
      }
      // The file was emptied: the removal is finished. Until the catalog is rewritten,
      // the file left aside keeps the record of it.
      entries.erase(it);
      if (Error e = save()) {
        logf("WARNING: store: cannot finish removing {} from its catalog: {}", id, e.message());
        continue;
      }
    }
    (void)os::removeIfExists(path);
  }
}

// Counts the files "<id><ext>" of `folder` that are neither in `entries` nor being
// put in place.
template <class Map>
void countUncatalogued(const std::string& folder, const std::string& ext, const Map& entries,
                       const std::set<std::string>& ingesting, UncataloguedFiles& u) {
  for (const std::string& name : namesIn(folder)) {
    if (!name.ends_with(ext)) continue;
    std::string id = name.substr(0, name.size() - ext.size());
    if (entries.count(id) || ingesting.count(id)) continue;
    int64_t size = regularFileSize(joinPath(folder, name));
    if (size < 0) continue;
    ++u.Count;
    u.Bytes += size;
  }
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
  // A directory the library has moved out of is not an empty store.
  if (Result<std::string> movedTo = readFile(joinPath(dir, kMovedMarker)); movedTo.ok()) {
    if (!os::exists(joinPath(dir, "catalog.json"))) {
      std::string to = *movedTo;
      while (!to.empty() && (to.back() == '\n' || to.back() == '\r')) to.pop_back();
      return Error::make("store: the image library in " + dir + " was moved to " + to +
                         " \xE2\x80\x94 use that location, or remove " + joinPath(dir, kMovedMarker) +
                         " to start an empty store there");
    }
  }
  if (Error e = makeDirs(joinPath(dir, "images"), 0755)) return e;
  if (Error e = makeDirs(joinPath(dir, "drivers"), 0755)) return e;

  std::string probe = joinPath(dir, kWriteTest);
  if (Error e = writeTestFile(probe))
    return Error::wrapped("store: " + dir + " is not writable: " + e.message(), e);
  (void)os::removeIfExists(probe);

  std::unique_ptr<Store> s(new Store(dir));
  if (Error e = s->loadCatalog()) return e;
  if (Error e = s->loadDrivers()) return e;
  if (Error e = s->loadProfiles()) return e;
  s->tidyLeftoversLocked();  // no lock needed: the store is not shared yet
  return s;
}

void Store::recheckServiceRunsLocked() {
  const std::string folder = joinPath(dir_, "images");
  for (const std::string& name : namesIn(folder)) {
    if (!name.ends_with(kServicingSuffix)) continue;
    const std::string marker = joinPath(folder, name);
    const std::string id = name.substr(0, name.size() - std::string_view(kServicingSuffix).size() - 4);  // "<id>.wim"
    auto it = catalog_.find(id);
    if (it == catalog_.end()) {
      (void)os::removeIfExists(marker);
      continue;
    }
    ServiceRecord rec;
    if (Result<std::string> text = readFile(marker); !text || json::decodeInto(*text, rec)) rec = ServiceRecord{};
    Result<File> f = openForReading(imagePath(id));
    Result<Digest> d = f ? hashOpenFile(f->fd(), imagePath(id)) : Result<Digest>(f.error());
    if (!d) {
      logf("WARNING: store: image {} was being serviced when the server stopped, and its file cannot be read: {}",
           id, d.error().message());
      continue;
    }
    ImageInfo& info = it->second;
    const bool changed = d->size != info.SizeBytes || d->sha256 != info.SHA256;
    logf("WARNING: store: image {} was being serviced when the server stopped; its file {} ({} bytes, SHA-256 {})",
         id, changed ? "changed, entry corrected" : "is unchanged", d->size, d->sha256);
    info.SizeBytes = d->size;
    info.SHA256 = d->sha256;
    info.Wim = wimInfoOrNothing(imagePath(id), id);
    if (changed) info.VerifiedAt.reset(), info.Integrity.clear();
    rec.Result = "failure";
    rec.Message = changed ? "the server stopped during this run; the image was checked again at the next start and "
                            "its size and SHA-256 corrected"
                          : "the server stopped during this run; the image was checked again at the next start and "
                            "found unchanged";
    info.ServiceHistory.push_back(rec);
    if (Error e = saveLocked()) {
      logf("WARNING: store: cannot save the corrected entry of image {}: {}", id, e.message());
      continue;
    }
    (void)os::removeIfExists(marker);
  }
}

void Store::tidyLeftoversLocked() {
  Tidied t;
  tidyFolder(joinPath(dir_, "images"), ".wim", catalog_, [this] { return saveLocked(); }, t);
  tidyFolder(joinPath(dir_, "drivers"), ".zip", drivers_, [this] { return saveDriversLocked(); }, t);
  recheckServiceRunsLocked();
  if (t.parts > 0)
    logf("store: removed {} unfinished upload files ({} bytes) from {}", t.parts, t.partBytes, dir_);
  if (UncataloguedFiles u = uncataloguedLocked(); u.Count > 0)
    logf("WARNING: store: {} image and driver pack files ({} bytes) in {} are in no catalog; they are kept "
         "until removed by hand",
         u.Count, u.Bytes, dir_);
}

UncataloguedFiles Store::uncataloguedLocked() const {
  UncataloguedFiles u;
  countUncatalogued(joinPath(dir_, "images"), ".wim", catalog_, ingesting_, u);
  countUncatalogued(joinPath(dir_, "drivers"), ".zip", drivers_, ingesting_, u);
  return u;
}

UncataloguedFiles Store::Uncatalogued() const {
  std::lock_guard<std::mutex> l(mu);
  return uncataloguedLocked();
}

Store::IngestMark::IngestMark(Store& s, std::string id) : s_(s), id_(std::move(id)) {
  std::lock_guard<std::mutex> l(s_.mu);
  s_.ingesting_.insert(id_);
}

Store::IngestMark::~IngestMark() {
  std::lock_guard<std::mutex> l(s_.mu);
  s_.ingesting_.erase(id_);
}

Result<std::vector<ImageInfo>> DecodeCatalog(std::string_view text) {
  Result<std::vector<ImageInfo>> list = json::decodeList<ImageInfo>(text);
  if (!list) return list.error();
  for (const ImageInfo& info : *list)
    if (!safeFileID(info.ID)) return Error::make("image id " + quote(info.ID) + " is not a plain file name");
  return list;
}

Error Store::loadCatalog() {
  std::string path = catalogPath();
  Result<std::string> text = readFile(path);
  if (!text) return text.error().is(ErrNotExist) ? Error() : text.error();

  Result<std::vector<ImageInfo>> list = DecodeCatalog(*text);
  if (!list) return Error::wrapped("store: corrupt catalog " + path + ": " + list.error().message(), list.error());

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
  if (retired_) return ErrStoreMoved;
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

Error Store::removeEntryLocked(const std::string& path, const std::string& catalogFile,
                               Error (Store::*save)(), const std::function<void()>& erase,
                               const std::function<void()>& restore) {
  erase();
  Error err = commitLocked(save, restore);
  if (!err) {
    if (Error e = os::removeIfExists(path)) {
      // The file stays, so the entry comes back; if that rewrite fails too, memory still
      // lists it and the next successful rewrite writes it out.
      restore();
      (void)(this->*save)();
      return e;
    }
    return {};
  }

  // Only a full volume is a reason to give up the file before the catalog lets go of
  // it, and only when that makes room enough for the rewrite.
  const std::string folder = parentDir(path);
  int64_t free = freeBytes(folder);
  int64_t need = std::max<int64_t>(regularFileSize(catalogFile), 0) + (64 << 10);
  if (free < 0 || free >= need) return err;
  std::optional<os::Info> payload = regularFile(path);
  if (!payload || free + payload->allocated < need) return err;
  const std::string aside = path + std::string(kDeletingSuffix);
  if (os::replaceFile(path, aside)) return err;
  // The rename must be on disk before the file is emptied: a crash must never leave an
  // emptied file under the name the catalog lists.
  if (syncDir(folder) || emptyFile(aside)) {
    (void)os::replaceFile(aside, path);
    return err;
  }
  erase();
  if (Error e = (this->*save)())
    return Error::wrap("store: " + path + " was emptied to make room, but its catalog could not be rewritten; " +
                           "the entry is dropped at the next start: ",
                       e);
  (void)os::removeIfExists(aside);
  return {};
}

// ---- Look-ups --------------------------------------------------------------------------

std::vector<ImageInfo> Store::List() const {
  std::lock_guard<std::mutex> l(mu);
  return listLocked();
}

std::optional<std::vector<ImageInfo>> Store::TryList() const {
  std::unique_lock<std::mutex> l(mu, std::defer_lock);
  if (!lockBriefly(l)) return std::nullopt;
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
