// Integrity: reading stored files back to check them against their catalogued SHA-256,
// and the WIM metadata of images that have none yet.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "os/file.h"
#include "os/fs.h"
#include "store/sha256.h"
#include "store/store.h"
#include "store/wim.h"
#include "util/fsutil.h"
#include "util/log.h"
#include "util/random.h"
#include "util/stop_sleep.h"

namespace tarrow::store {

namespace {

// The reads of a verification: small enough that a chunk is still in the processor's
// cache when it is hashed, a few ahead so that reading and hashing overlap.
constexpr size_t kVerifyChunk = 512 << 10;
constexpr int kVerifyChunks = 4;


// Reads until `buf` holds kVerifyChunk bytes or the file ends.
Result<size_t> readChunk(os::File& f, char* buf) {
  size_t got = 0;
  while (got < kVerifyChunk) {
    Result<size_t> r = f.read(buf + got, kVerifyChunk - got);
    if (!r) return r.error();
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

// A file read ahead by a thread of its own into a ring of chunks, handed out in order.
// The reader stops at the end of the file, at a read error, or when the ring is
// dropped.
class ReadAhead {
 public:
  explicit ReadAhead(os::File& f) : f_(f) {
    for (auto& c : chunks_) c.buf = std::make_unique<char[]>(kVerifyChunk);
    reader_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~ReadAhead() {
    reader_.request_stop();
    cv_.notify_all();
  }  // reader_ joins before the chunks go (declared last)

  // The next chunk's bytes (0 at the end), valid until the following next().
  Result<std::string_view> next() {
    std::unique_lock l(mu_);
    if (taken_) {  // the chunk handed out last is free again
      chunks_[head_].full = false;
      head_ = (head_ + 1) % kVerifyChunks;
      cv_.notify_all();
    }
    cv_.wait(l, [&] { return chunks_[head_].full; });
    taken_ = true;
    Chunk& c = chunks_[head_];
    if (!c.n) return c.n.error();
    return std::string_view(c.buf.get(), *c.n);
  }

 private:
  struct Chunk {
    std::unique_ptr<char[]> buf;
    Result<size_t> n = size_t(0);
    bool full = false;  // guarded by mu_
  };

  void run(std::stop_token stop) {
    for (int at = 0;; at = (at + 1) % kVerifyChunks) {
      {
        std::unique_lock l(mu_);
        cv_.wait(l, stop, [&] { return !chunks_[at].full; });
        if (stop.stop_requested()) return;
      }
      Result<size_t> n = readChunk(f_, chunks_[at].buf.get());  // a free chunk: no lock needed
      const bool last = !n || *n == 0;
      {
        std::lock_guard l(mu_);
        chunks_[at].n = std::move(n);
        chunks_[at].full = true;
      }
      cv_.notify_all();
      if (last) return;
    }
  }

  os::File& f_;  // read by the reader thread only
  std::mutex mu_;
  std::condition_variable_any cv_;
  Chunk chunks_[kVerifyChunks];
  size_t head_ = 0;     // the chunk next() hands out; guarded by mu_
  bool taken_ = false;  // chunks_[head_] is with the caller; guarded by mu_
  std::jthread reader_;
};

// The length and SHA-256 of the file at `path`, read at most at the pace's rate, while
// the next chunks are read ahead.
Result<Digest> hashPaced(const std::string& path, const ReadPace& pace) {
  Result<os::File> f = os::openRead(path, true);
  if (!f) return f.error();
  f->adviseSequential();
  Sha256 sha;
  Digest d;
  const auto start = std::chrono::steady_clock::now();
  ReadAhead in(*f);  // after the file: stops reading before it is closed
  for (;;) {
    Result<std::string_view> chunk = in.next();
    if (!chunk) return chunk.error();
    if (chunk->empty()) break;
    sha.update(chunk->data(), chunk->size());
    d.size += static_cast<int64_t>(chunk->size());
    if (pace.bytesPerSecond > 0)
      (void)sleepUntil(start + std::chrono::microseconds(d.size * 1'000'000 / pace.bytesPerSecond), pace.stop);
    if (pace.stop.stop_requested()) return ErrStopped;
  }
  Result<std::string> hex = sha.hex();
  if (!hex) return hex.error();
  d.sha256 = std::move(*hex);
  return d;
}

Time hashedAt(const ImageInfo& im) {
  return im.VerifiedAt ? *im.VerifiedAt : std::max(im.CreatedAt, im.ServicedAt.value_or(im.CreatedAt));
}
Time hashedAt(const DriverPack& p) { return p.VerifiedAt.value_or(p.CreatedAt); }

template <class Map>
void collectVerifications(const Map& m, FileKind kind, std::vector<VerifyDue>& out) {
  for (const auto& [id, rec] : m) out.push_back({kind, id, rec.VerifiedAt, hashedAt(rec)});
}

}  // namespace

template <class Rec>
Result<Rec> Store::verifyEntry(const char* kind, std::map<std::string, Rec>& map, const std::string& id,
                               const std::string& path, Error (Store::*save)(), const Error& notFound,
                               const ReadPace& pace) {
  Rec before;
  {
    std::lock_guard<std::mutex> l(mu);
    auto it = map.find(id);
    if (it == map.end()) return notFound;
    before = it->second;
  }
  // A servicing run rewrites an image in place: its bytes are not the catalogued ones
  // until the run has recorded its outcome.
  const std::string servicing = path + kServicingSuffix;
  auto beingChanged = [&] { return os::exists(servicing); };
  if (beingChanged()) return ErrChangedMeanwhile;

  // Read without the lock: downloads, uploads and other verifications go on meanwhile.
  Result<Digest> d = hashPaced(path, pace);
  const bool missing = !d && d.error().is(ErrNotExist);
  if (!d && !missing) return d.error();

  std::lock_guard<std::mutex> l(mu);
  auto it = map.find(id);
  if (it == map.end()) return notFound;  // removed meanwhile
  Rec& cur = it->second;
  if (retired_ || cur.SHA256 != before.SHA256 || cur.SizeBytes != before.SizeBytes || beingChanged())
    return ErrChangedMeanwhile;
  const std::optional<Time> prevAt = cur.VerifiedAt;
  const std::string prevIntegrity = cur.Integrity;
  cur.VerifiedAt = now();
  cur.Integrity = !missing && d->size == cur.SizeBytes && d->sha256 == cur.SHA256 ? "ok" : "corrupt";
  Rec out = cur;
  if (Error e = commitLocked(save, [&] {
        cur.VerifiedAt = prevAt;
        cur.Integrity = prevIntegrity;
      }))
    return e;
  if (out.Integrity == "corrupt")
    logf("WARNING: store: {} {} ({}) is corrupt: {}", kind, id, quote(out.Name),
         missing ? "its file is missing"
                 : fmt::format("its file holds {} bytes with SHA-256 {}, the catalog lists {} bytes with SHA-256 {}",
                               d->size, d->sha256, out.SizeBytes, out.SHA256));
  return out;
}

Result<ImageInfo> Store::VerifyImage(const std::string& id, const ReadPace& pace) {
  return verifyEntry("image", catalog_, id, imagePath(id), &Store::saveLocked, ErrImageNotFound, pace);
}

Result<DriverPack> Store::VerifyDriver(const std::string& id, const ReadPace& pace) {
  return verifyEntry("driver pack", drivers_, id, driverZipPath(id), &Store::saveDriversLocked, ErrDriverPackNotFound, pace);
}

std::vector<VerifyDue> Store::Verifications() const {
  std::vector<VerifyDue> out;
  std::lock_guard<std::mutex> l(mu);
  collectVerifications(catalog_, FileKind::Image, out);
  collectVerifications(drivers_, FileKind::DriverPack, out);
  return out;
}

std::vector<VerifyDue> Store::DueForVerification(Time before) const {
  std::vector<VerifyDue> all = Verifications(), due;
  for (VerifyDue& v : all)
    if (v.hashedAt < before) due.push_back(std::move(v));
  std::stable_sort(due.begin(), due.end(), [](const VerifyDue& a, const VerifyDue& b) { return a.hashedAt < b.hashedAt; });
  return due;
}

int64_t Store::CorruptCount() const {
  std::lock_guard<std::mutex> l(mu);
  int64_t n = 0;
  for (const auto& [id, info] : catalog_) n += info.Integrity == "corrupt";
  for (const auto& [id, pack] : drivers_) n += pack.Integrity == "corrupt";
  return n;
}

void Store::ReadMissingWimInfo(std::stop_token stop) {
  std::vector<std::pair<std::string, std::string>> todo;  // id, SHA-256 when looked at
  {
    std::lock_guard<std::mutex> l(mu);
    for (const auto& [id, info] : catalog_)
      if (!info.Wim && wimTried_.insert(id).second) todo.emplace_back(id, info.SHA256);
  }
  bool found = false;
  for (const auto& [id, sha] : todo) {
    if (stop.stop_requested()) break;
    std::optional<protocol::WimInfo> wim = wimInfoOrNothing(imagePath(id), id);  // read without the lock
    if (!wim) continue;
    std::lock_guard<std::mutex> l(mu);
    auto it = catalog_.find(id);
    if (it == catalog_.end() || it->second.SHA256 != sha || it->second.Wim) continue;  // changed meanwhile
    it->second.Wim = std::move(wim);
    found = true;
  }
  if (!found) return;
  std::lock_guard<std::mutex> l(mu);
  // Kept in memory when the catalog cannot be written now: the next change saves it.
  if (Error e = saveLocked(); e && !e.is(ErrStoreMoved))
    logf("WARNING: store: cannot save the WIM metadata read for the images: {}", e.message());
}

}  // namespace tarrow::store
