// Deployment profiles: the profiles map and profiles.json. The file holds account
// passwords and domain-join data, so only its owner may read it (mode 0600).

#include <algorithm>
#include <limits>
#include <optional>

#include "store/store.h"
#include "util/fsutil.h"
#include "util/json.h"

namespace tarrow::store {

Result<std::vector<DeployProfile>> DecodeProfiles(std::string_view text) {
  return json::decodeList<DeployProfile>(text);
}

Error Store::loadProfiles() {
  std::string path = profilesPath();
  Result<std::string> text = readFile(path);
  if (!text) return text.error().is(ErrNotExist) ? Error() : text.error();

  Result<std::vector<DeployProfile>> list = DecodeProfiles(*text);
  if (!list) return Error::wrapped("store: corrupt " + path + ": " + list.error().message(), list.error());

  // No lock yet: the store is not shared before Open returns.
  for (DeployProfile& p : *list) profiles_[p.ID] = std::move(p);  // a later duplicate wins
  return {};
}

std::vector<DeployProfile> Store::listProfilesLocked() const {
  std::vector<DeployProfile> out;
  out.reserve(profiles_.size());
  for (const auto& [id, p] : profiles_) out.push_back(p);
  // By name, byte-wise (upper case before lower case); equal names in id order, so the
  // file does not churn between rewrites.
  std::sort(out.begin(), out.end(), [](const DeployProfile& a, const DeployProfile& b) {
    return a.Name != b.Name ? a.Name < b.Name : a.ID < b.ID;
  });
  return out;
}

Error Store::saveProfilesLocked() {
  if (retired_) return ErrStoreMoved;
  return writeFileAtomic(profilesPath(), json::encodeIndent(json::toValue(listProfilesLocked())), 0600);
}

std::vector<DeployProfile> Store::ListProfiles() const {
  std::lock_guard<std::mutex> l(mu);
  return listProfilesLocked();
}

Result<DeployProfile> Store::GetProfile(const std::string& id) const {
  std::lock_guard<std::mutex> l(mu);
  auto it = profiles_.find(id);
  if (it == profiles_.end()) return ErrProfileNotFound;
  return it->second;
}

Result<DeployProfile> Store::SaveProfile(DeployProfile p) {
  std::lock_guard<std::mutex> l(mu);
  std::optional<DeployProfile> before;  // the stored profile an update replaces
  if (!p.ID.empty()) {
    auto it = profiles_.find(p.ID);
    if (it == profiles_.end()) return ErrProfileNotFound;
    before = it->second;
    // An update never moves the counter: an allocation made meanwhile stays made.
    p.CreatedAt = it->second.CreatedAt;
    p.NextSeq = it->second.NextSeq;
  } else {
    Result<std::string> id = newID();
    if (!id) return id.error();
    p.ID = *id;
    p.CreatedAt = now();  // "next_seq" stays as given: numbering may start anywhere
  }
  profiles_[p.ID] = p;
  if (Error e = commitLocked(&Store::saveProfilesLocked, [&] {
        if (before) profiles_[p.ID] = *before;
        else profiles_.erase(p.ID);
      }))
    return e;
  return p;
}

Error Store::DeleteProfile(const std::string& id) {
  std::lock_guard<std::mutex> l(mu);
  auto it = profiles_.find(id);
  if (it == profiles_.end()) return ErrProfileNotFound;
  DeployProfile removed = it->second;
  profiles_.erase(it);
  return commitLocked(&Store::saveProfilesLocked, [&] { profiles_[id] = removed; });
}

Result<int64_t> Store::AllocateSeq(const std::string& id) {
  std::lock_guard<std::mutex> l(mu);
  auto it = profiles_.find(id);
  if (it == profiles_.end()) return ErrProfileNotFound;
  int64_t n = it->second.NextSeq == 0 ? 1 : it->second.NextSeq;
  // Counting on past the largest number would wrap around to numbers already given.
  if (n == std::numeric_limits<int64_t>::max())
    return Error::make("store: profile " + id + " has no sequence numbers left");
  const int64_t before = it->second.NextSeq;
  it->second.NextSeq = n + 1;
  // The number is handed out only once the advanced counter is on disk. When the
  // rewrite fails the counter goes back: n was not handed out, so the next allocation
  // may give it.
  if (Error e = commitLocked(&Store::saveProfilesLocked, [&] { it->second.NextSeq = before; })) return e;
  return n;
}

}  // namespace tarrow::store
