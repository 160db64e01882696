// Putting images into the store and taking them out, keeping the images folder and
// the catalog in step on every path.

#include <cerrno>

#include "os/file.h"
#include "os/fs.h"
#include "store/store.h"
#include "store/wim.h"
#include "util/fsutil.h"
#include "util/json.h"
#include "util/log.h"

namespace tarrow::store {

namespace {

ImageInfo newEntry(const std::string& id, const ImageMeta& meta, const Digest& d) {
  ImageInfo info;
  info.ID = id;
  info.Name = meta.Name;
  info.Description = meta.Description;
  info.OSName = meta.OSName;
  info.Category = meta.Category;
  info.SizeBytes = d.size;
  info.SHA256 = d.sha256;
  info.CreatedAt = now();  // the file is in its final place by now
  info.CreatedBy = meta.CreatedBy;
  return info;
}

}  // namespace

std::optional<protocol::WimInfo> wimInfoOrNothing(const std::string& path, const std::string& id) {
  Result<protocol::WimInfo> wim = ReadWimInfo(path);
  if (wim) return std::move(*wim);
  if (wim.error().is(ErrNotWim)) logf("store: image {} is not a WIM file; it is kept without WIM metadata", id);
  else logf("WARNING: store: image {} is kept without WIM metadata: {}", id, wim.error().message());
  return std::nullopt;
}

Result<Digest> Store::ingestChecked(Reader& body, const std::string& path, const std::string& expectedSHA256) {
  // A digest other than the one named is refused before the file takes its name.
  return writeStreamed(body, path, [&](const Digest& d) -> Error {
    if (expectedSHA256.empty() || d.sha256 == expectedSHA256) return {};
    return Error::wrapped("digest mismatch: the content received has SHA-256 " + d.sha256 + ", the sender named " +
                              expectedSHA256 + "; nothing was stored",
                          ErrDigestMismatch);
  });
}

Result<ImageInfo> Store::addImage(ImageInfo info) {
  std::string path = imagePath(info.ID);
  Error err;
  {
    std::lock_guard<std::mutex> l(mu);
    catalog_[info.ID] = info;
    err = commitLocked(&Store::saveLocked, [&] { catalog_.erase(info.ID); });
  }
  if (err) {
    (void)os::removeIfExists(path);
    return err;
  }
  return info;
}

Result<ImageInfo> Store::Create(const ImageMeta& meta, Reader& body, const std::string& expectedSHA256) {
  Result<WriteGuard> writing = BeginWrite();  // before a byte of the body is read
  if (!writing) return writing.error();
  Result<std::string> id = newID();
  if (!id) return id.error();
  IngestMark mark(*this, *id);
  // Streams without the lock: uploads run side by side, each under its own id.
  Result<Digest> d = ingestChecked(body, imagePath(*id), expectedSHA256);
  if (!d) return d.error();
  ImageInfo info = newEntry(*id, meta, *d);
  info.Wim = wimInfoOrNothing(imagePath(*id), *id);
  return addImage(std::move(info));
}

Result<ImageInfo> Store::CreateFromFile(const ImageMeta& meta, const std::string& path) {
  Result<WriteGuard> writing = BeginWrite();
  if (!writing) return writing.error();
  Result<std::string> id = newID();
  if (!id) return id.error();

  Digest d;
  {
    Result<File> src = openForReading(path);
    if (!src) return src.error();
    Result<Digest> hashed = hashOpenFile(src->fd(), path);
    if (!hashed) return hashed.error();
    if (os::closeDescriptor(src->release()) != 0) return osError("close", path, errno);
    d = std::move(*hashed);
  }

  std::string dst = imagePath(*id);
  IngestMark mark(*this, *id);
  if (Error e = moveFile(path, dst)) {
    // The source is still there (the copy failed, or removing the source did): a copy
    // left under the image name would be a second, uncatalogued image.
    if (os::exists(path)) (void)os::removeIfExists(dst);
    return e;
  }
  ImageInfo info = newEntry(*id, meta, d);
  info.Wim = wimInfoOrNothing(dst, *id);
  return addImage(std::move(info));
}

Result<OpenImage> Store::OpenFile(const std::string& id) {
  Result<ImageInfo> info = Get(id);
  if (!info) return info.error();
  // The file is opened and read without the lock.
  Result<File> f = openForReading(imagePath(id));
  if (!f) return f.error();
  return OpenImage{std::move(*f), std::move(*info)};
}

Error Store::Delete(const std::string& id) {
  std::lock_guard<std::mutex> l(mu);
  auto it = catalog_.find(id);
  if (it == catalog_.end()) return ErrImageNotFound;
  const ImageInfo entry = it->second;
  return removeEntryLocked(imagePath(id), catalogPath(), &Store::saveLocked, [&] { catalog_.erase(id); },
                           [&] { catalog_[id] = entry; });
}

Result<std::vector<Store::DroppedEntry>> Store::DropMissing() {
  std::lock_guard<std::mutex> l(mu);
  std::vector<DroppedEntry> dropped;
  auto missing = [](const std::string& path) {
    Result<os::Info> i = os::stat(path);
    return !i && i.error().is(ErrNotExist);
  };
  for (auto it = catalog_.begin(); it != catalog_.end();) {
    if (!missing(imagePath(it->first))) {
      ++it;
      continue;
    }
    dropped.push_back({"image", it->first, it->second.Name});
    it = catalog_.erase(it);
  }
  const size_t images = dropped.size();
  for (auto it = drivers_.begin(); it != drivers_.end();) {
    if (!missing(driverZipPath(it->first))) {
      ++it;
      continue;
    }
    dropped.push_back({"driver pack", it->first, it->second.Name});
    it = drivers_.erase(it);
  }
  // What is gone stays gone in memory even when a save fails: nothing can be served
  // from it, and the next successful rewrite carries the change.
  if (images > 0)
    if (Error e = saveLocked()) return e;
  if (dropped.size() > images)
    if (Error e = saveDriversLocked()) return e;
  return dropped;
}

Error Store::BeginService(const std::string& id, const ServiceRecord& rec) {
  std::lock_guard<std::mutex> l(mu);
  if (catalog_.find(id) == catalog_.end()) return ErrImageNotFound;
  return writeFileAtomic(imagePath(id) + kServicingSuffix, json::encode(json::toValue(rec)), 0644);
}

Result<ImageInfo> Store::ApplyServiceResult(const std::string& id, int64_t size,
                                            const std::string& sha256,
                                            const ServiceRecord& rec) {
  // What the file holds now, read before the lock: a servicing run changes the image.
  std::optional<protocol::WimInfo> wim;
  if (size > 0) wim = wimInfoOrNothing(imagePath(id), id);
  std::lock_guard<std::mutex> l(mu);
  auto it = catalog_.find(id);
  if (it == catalog_.end()) return ErrImageNotFound;
  ImageInfo& info = it->second;
  if (size > 0) info.SizeBytes = size, info.Wim = std::move(wim);
  if (!sha256.empty() && sha256 != info.SHA256) {
    info.SHA256 = sha256;
    // The check was of other bytes.
    info.VerifiedAt.reset();
    info.Integrity.clear();
  }
  if (rec.Result == "success") {
    if (info.Version < 1) info.Version = 1;  // the first servicing gives version 2
    ++info.Version;
    info.ServicedAt = rec.Time;
  }
  info.ServiceHistory.push_back(rec);
  // The image file has already changed: the entry that describes it stays in memory
  // even when it cannot be saved now, and the run's record stays for the next start.
  if (Error e = saveLocked())
    return Error::wrap("store: image " + id +
                           " was changed but its catalog entry could not be saved (it is kept in memory and saved "
                           "with the next change): ",
                       e);
  (void)os::removeIfExists(imagePath(id) + kServicingSuffix);
  return info;
}

}  // namespace tarrow::store
