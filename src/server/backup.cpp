// Backup and restore of the server's configuration, credentials, catalogs and audit
// log (never the image or pack files). The backup is a zip produced while it is sent;
// a restore puts whitelisted entries back, each one whole or not at all, and reloads
// the image catalogs it replaced so that the running server never writes its old
// catalogs back over them.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <zip.h>

#include "server/backup_zip.h"
#include "server/diskfree.h"
#include "server/upload_room.h"
#include "server/reply.h"
#include "server/request_body.h"
#include "server/server.h"
#include "util/fsutil.h"
#include "util/log.h"

namespace tarrow::server {

namespace {

// The files a backup holds and a restore accepts, by folder.
constexpr std::array<const char*, 3> kDataFiles = {"config.json", "auth.json", "events.ndjson"};
constexpr std::array<const char*, 3> kStoreFiles = {"catalog.json", "drivers.json", "profiles.json"};

constexpr char kRestored[] =
    "restored \xE2\x80\x94 restart the Tarrow (service: restart it; console: relaunch) for the changes to take effect";

std::string timeText(const char* format, bool local) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  if (local) localtime_r(&t, &tm);
  else gmtime_r(&t, &tm);
  char buf[64];
  return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}

// Adds one file whole, as much of it as there is when it is opened. A file that
// cannot be opened (not there yet) is left out.
Error addFileEntry(zipStreamWriter& zip, const std::string& name, const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return zip.addFile(name, fd.get(), static_cast<uint64_t>(st.st_size), path);
}

// The restore's upload on disk; removed whatever happens.
class tempZip {
 public:
  ~tempZip() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Error create(const std::string& dir) {
    std::string tmpl = joinPath(dir, "ostrevaine-restore-XXXXXX.zip");
    int fd = ::mkstemps(tmpl.data(), 4);
    if (fd < 0) return osError("create", tmpl, errno);
    fd_ = std::make_unique<Fd>(fd);
    path_ = tmpl;
    return {};
  }
  // Copies the request body in and closes the file.
  Error fill(http::BodyReader& body) {
    if (Error e = copyBody(body, fd_->get(), path_)) return e;
    if (fd_->close() != 0) return osError("close", path_, errno);
    return {};
  }
  const std::string& path() const { return path_; }

 private:
  std::unique_ptr<Fd> fd_;
  std::string path_;
};

struct zipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using zipArchive = std::unique_ptr<zip_t, zipCloser>;

// One whitelisted entry of a restore.
struct restoreItem {
  zip_uint64_t index;
  std::string file;  // the name without its "data/" or "store/" prefix
  bool inStore;
};

// `rest` when `name` is `prefix` followed by exactly one of `files`.
std::optional<std::string> whitelisted(std::string_view name, std::string_view prefix,
                                       const std::array<const char*, 3>& files) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  for (const char* f : files)
    if (name == f) return std::string(name);
  return std::nullopt;
}

// Writes entry `index` to `target` through "<target>.restoring": the target is either
// its old content or the complete new content, synced, never a half-written file.
Error extractOne(zip_t* za, zip_uint64_t index, const std::string& target) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) != 0) return Error::make(zip_strerror(za));
  std::string dir = store::parentDir(target);
  // A size that cannot fit is refused before a byte is written (a zip bomb).
  volumeSpace space = diskFree(dir);
  if ((st.valid & ZIP_STAT_SIZE) && space.totalBytes > 0 && st.size > space.freeBytes)
    return Error::make(fmt::format("the entry holds {} bytes, more than the {} bytes free in {}", st.size,
                                   space.freeBytes, dir));

  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> in(zip_fopen_index(za, index, 0), zip_fclose);
  if (!in) return Error::make(zip_strerror(za));
  std::string part = target + ".restoring";
  Fd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) return osError("open", part, errno);

  auto fail = [&](Error e) {
    ::unlink(part.c_str());
    return e;
  };
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  uint64_t total = 0;
  for (;;) {
    zip_int64_t n = zip_fread(in.get(), buf.get(), 1 << 20);
    if (n < 0) return fail(Error::make(zip_file_strerror(in.get())));
    if (n == 0) break;
    total += n;
    if ((st.valid & ZIP_STAT_SIZE) && total > st.size) return fail(Error::make("the entry is longer than it says"));
    if (Error e = writeAll(out.get(), std::string_view(buf.get(), n), part)) return fail(e);
  }
  if (::fsync(out.get()) != 0 && errno != EINVAL) return fail(osError("sync", part, errno));
  if (out.close() != 0) return fail(osError("close", part, errno));
  if (::rename(part.c_str(), target.c_str()) != 0) return fail(osError("rename " + part, target, errno));
  return syncDir(dir);
}

}  // namespace

void Server::handleBackup(http::ResponseWriter& w, http::Request&) {
  std::string storeDir = getStore()->Dir();
  w.header().set("Content-Type", "application/zip");
  w.header().set("Content-Disposition",
                 "attachment; filename=\"ostrevaine-backup-" + timeText("%Y-%m-%d", true) + ".zip\"");
  w.writeHeader(200);
  w.flush();  // the headers go now, without a length: the zip is made while it is sent

  zipStreamWriter zip([&](const char* p, size_t n) { return w.write(p, n); });
  // A transfer that breaks leaves the client with a truncated zip; nothing else to do.
  Error err;
  for (const char* f : kDataFiles)
    if (!err) err = addFileEntry(zip, std::string("data/") + f, joinPath(cfg_.DataDir, f));
  for (const char* f : kStoreFiles)
    if (!err) err = addFileEntry(zip, std::string("store/") + f, joinPath(storeDir, f));
  if (!err)
    err = zip.addBytes("MANIFEST.txt", "Ostrevaine Tarrow backup\ncreated: " + timeText("%Y-%m-%dT%H:%M:%SZ", false) +
                                           "\nversion: " + cfg_.Version +
                                           "\nnote: config + catalogs only; image/driver payloads are not included\n");
  if (!err) err = zip.finish();
  if (err) logf("backup: not completed: {}", err.message());
}

void Server::handleRestore(http::ResponseWriter& w, http::Request& r) {
  // An upload that cannot fit is refused before its body is read.
  std::string tmp = tempDir();
  if (Error e = checkUploadRoom(r, tmp)) return writeErr(w, 507, "restore failed: " + e.message());

  tempZip upload;
  if (Error e = upload.create(tmp)) return writeErr(w, 500, e.message());
  if (Error e = upload.fill(r.body())) return writeErr(w, 500, e.message());

  int code = 0;
  zipArchive za(zip_open(upload.path().c_str(), ZIP_RDONLY, &code));
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return writeErr(w, 400, "not a valid backup zip: " + text);
  }

  // Central-directory order; anything not exactly whitelisted is skipped.
  std::vector<restoreItem> items;
  bool storeFiles = false;
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(za.get(), i, ZIP_FL_ENC_RAW);
    if (!name) continue;
    if (auto f = whitelisted(name, "data/", kDataFiles)) {
      items.push_back({static_cast<zip_uint64_t>(i), *f, false});
    } else if (auto s = whitelisted(name, "store/", kStoreFiles)) {
      items.push_back({static_cast<zip_uint64_t>(i), *s, true});
      storeFiles = true;
    }
  }
  if (items.empty()) return writeErr(w, 400, "no recognizable Tarrow files in the backup");

  // Replacing the catalogs of the current store: its in-memory catalogs must never be
  // saved over the restored files, so it is retired first (refused while anything is
  // writing into it) and the directory opened afresh afterwards. The store lock is
  // held for writing throughout, so no request works on the store meanwhile.
  std::unique_lock<RWLock> lk(storeMu_, std::defer_lock);
  std::shared_ptr<store::Store> cur;
  if (storeFiles) {
    lk.lock();
    cur = store_;
    if (activeCaptures() > 0)
      return writeErr(w, 409, "cannot restore the image catalogs while direct captures are active");
    if (cur->Retire())
      return writeErr(w, 409, "cannot restore the image catalogs while uploads or other writes into the image store "
                              "are in progress");
  }

  int restored = 0;
  Error failed;
  std::string failedFile;
  for (const restoreItem& it : items) {
    std::string target = joinPath(it.inStore ? cur->Dir() : cfg_.DataDir, it.file);
    if ((failed = extractOne(za.get(), it.index, target))) {
      failedFile = it.file;
      break;
    }
    ++restored;
  }

  if (storeFiles) {
    Result<std::unique_ptr<store::Store>> fresh = store::Store::Open(cur->Dir());
    if (fresh) {
      store_ = std::move(*fresh);
    } else {
      // Back to the catalogs the store holds, on disk too: a catalog that cannot be
      // opened would stop the next start.
      Error back = cur->Reactivate();
      logf("WARNING: restored image catalogs in {} cannot be opened ({}); the store's own catalogs are {}",
           cur->Dir(), fresh.error().message(), back ? "not all written back: " + back.message() : "written back");
      if (!failed)
        return writeErr(w, 500, "the restored catalogs cannot be opened, the store keeps its own: " +
                                    fresh.error().message());
    }
  }
  if (failed) return writeErr(w, 500, "restoring " + failedFile + ": " + failed.message());
  logf("backup restored: {} files", restored);
  json::Object o;
  o.put("message", kRestored).put("restored", restored);
  writeJSON(w, 200, o.take());
}

}  // namespace tarrow::server
