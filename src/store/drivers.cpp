// Driver packs: the drivers map, drivers.json and the pack files in the drivers
// folder, kept in step on every path.

#include <algorithm>

#include "os/fs.h"
#include "store/store.h"
#include "util/fsutil.h"
#include "util/json.h"
#include "util/log.h"
#include "util/textcase.h"

namespace tarrow::store {

namespace {

// A pattern or a model as they are compared: trimmed and lower-cased.
std::string normalise(std::string_view s) { return lowerUnicode(trimSpace(s)); }

bool fits(const std::string& pattern, const std::string& query) {
  std::string p = normalise(pattern);
  if (p == "*") return true;
  return !p.empty() && !query.empty() && query.find(p) != std::string::npos;
}

// A pack id names a file in the drivers folder, so it must stay one plain name there.
// The store's own ids always are; a drivers.json edited or restored from elsewhere
// might hold anything.
bool plainFileName(const std::string& id) {
  return id.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

}  // namespace

Result<std::vector<DriverPack>> DecodeDrivers(std::string_view text) {
  Result<std::vector<DriverPack>> list = json::decodeList<DriverPack>(text);
  if (!list) return list.error();
  for (const DriverPack& p : *list)
    if (!plainFileName(p.ID)) return Error::make("driver pack id " + quote(p.ID) + " is not a plain file name");
  return list;
}

Error Store::loadDrivers() {
  std::string path = driversPath();
  Result<std::string> text = readFile(path);
  if (!text) return text.error().is(ErrNotExist) ? Error() : text.error();

  Result<std::vector<DriverPack>> list = DecodeDrivers(*text);
  if (!list) return Error::wrapped("store: corrupt " + path + ": " + list.error().message(), list.error());

  // No lock yet: the store is not shared before Open returns.
  for (DriverPack& p : *list) drivers_[p.ID] = std::move(p);  // a later duplicate wins
  return {};
}

std::vector<DriverPack> Store::listDriversLocked() const {
  std::vector<DriverPack> out;
  out.reserve(drivers_.size());
  for (const auto& [id, p] : drivers_) out.push_back(p);
  // Newest first; equal times in id order, so the file does not churn between rewrites.
  std::sort(out.begin(), out.end(), [](const DriverPack& a, const DriverPack& b) {
    return a.CreatedAt != b.CreatedAt ? a.CreatedAt > b.CreatedAt : a.ID < b.ID;
  });
  return out;
}

Error Store::saveDriversLocked() {
  if (retired_) return ErrStoreMoved;
  return writeFileAtomic(driversPath(), json::encodeIndent(json::toValue(listDriversLocked())), 0644);
}

std::vector<DriverPack> Store::ListDrivers() const {
  std::lock_guard<std::mutex> l(mu);
  return listDriversLocked();
}

std::vector<DriverPack> Store::MatchDrivers(const std::string& model) const {
  std::string query = normalise(model);
  std::lock_guard<std::mutex> l(mu);
  std::vector<DriverPack> out;
  for (DriverPack& p : listDriversLocked())
    if (std::any_of(p.Models.begin(), p.Models.end(),
                    [&](const std::string& pattern) { return fits(pattern, query); }))
      out.push_back(std::move(p));  // once, however many patterns fit
  return out;
}

Result<DriverPack> Store::CreateDriver(const std::string& name, const std::vector<std::string>& models,
                                       const std::string& createdBy, Reader& body,
                                       const std::string& expectedSHA256) {
  Result<WriteGuard> writing = BeginWrite();  // before a byte of the body is read
  if (!writing) return writing.error();
  Result<std::string> id = newID();
  if (!id) return id.error();
  std::string path = driverZipPath(*id);
  IngestMark mark(*this, *id);
  // Streams without the lock: uploads run side by side, each under its own id.
  Result<Digest> d = ingestChecked(body, path, expectedSHA256);
  if (!d) return d.error();

  DriverPack p;
  p.ID = *id;
  p.Name = name;
  for (const std::string& m : models)
    if (std::string_view t = trimSpace(m); !t.empty()) p.Models.emplace_back(t);
  if (p.Models.empty()) p.Models.push_back("*");
  p.SizeBytes = d->size;
  p.SHA256 = d->sha256;
  p.CreatedAt = now();  // the file is in its final place by now
  p.CreatedBy = createdBy;

  Error err;
  {
    std::lock_guard<std::mutex> l(mu);
    drivers_[p.ID] = p;
    err = commitLocked(&Store::saveDriversLocked, [&] { drivers_.erase(p.ID); });
  }
  if (err) {
    (void)os::removeIfExists(path);
    return err;
  }
  return p;
}

Result<OpenDriverPack> Store::OpenDriver(const std::string& id) {
  DriverPack pack;
  {
    std::lock_guard<std::mutex> l(mu);
    auto it = drivers_.find(id);
    if (it == drivers_.end()) return ErrDriverPackNotFound;
    pack = it->second;
  }
  // The file is opened and read without the lock.
  Result<File> f = openForReading(driverZipPath(id));
  if (!f) return f.error();
  return OpenDriverPack{std::move(*f), std::move(pack)};
}

Error Store::DeleteDriver(const std::string& id) {
  std::lock_guard<std::mutex> l(mu);
  auto it = drivers_.find(id);
  if (it == drivers_.end()) return ErrDriverPackNotFound;
  const DriverPack pack = it->second;
  return removeEntryLocked(driverZipPath(id), driversPath(), &Store::saveDriversLocked,
                           [&] { drivers_.erase(id); }, [&] { drivers_[id] = pack; });
}

}  // namespace tarrow::store
