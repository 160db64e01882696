// Backup and restore of the server's configuration, credentials, catalogs and audit
// log (never the image or pack files). The backup is a zip produced while it is sent.
// A restore is all or nothing: every whitelisted entry is staged beside its target and
// checked as the server would load it at its next start, and only then are they all
// swapped in; a refusal leaves every file as it was, so a restore never leaves a server
// that cannot start. It reloads the image catalogs it replaced so that the running
// server never writes its old catalogs back over them.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <zip.h>

#include "server/auth.h"
#include "server/backup_zip.h"
#include "server/config.h"
#include "server/diskfree.h"
#include "server/events.h"
#include "server/reply.h"
#include "server/request_body.h"
#include "server/server.h"
#include "server/upload_room.h"
#include "store/files.h"
#include "store/store.h"
#include "util/fsutil.h"
#include "util/json.h"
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

// What a restore found beyond the files it put back; each part of the reply is left
// out when empty.
struct restoreFindings {
  std::vector<store::Store::DroppedEntry> dropped;  // catalogued, but the file is gone
  store::UncataloguedFiles stray;                    // files no restored catalog lists
  bool codesLost = false;  // the restored codes were keyed with a key this server lacks
};

void replyRestored(http::ResponseWriter& w, int restored, const restoreFindings& f = {}) {
  logf("backup restored: {} files", restored);
  json::Object o;
  o.put("message", kRestored).put("restored", restored);
  if (!f.dropped.empty()) {
    json::Value list = json::Value::array();
    for (const auto& d : f.dropped) {
      json::Object e;
      e.put("kind", d.kind).put("id", d.id).put("name", d.name);
      list.push_back(e.take());
      logf("restore: dropped {} {} ({}): its file is not in the image store", d.kind, d.id, d.name);
    }
    o.put("dropped", list);
  }
  if (f.stray.Count > 0) {
    json::Object u;
    u.put("count", f.stray.Count).put("bytes", f.stray.Bytes);
    o.put("uncatalogued", u.take());
    logf("restore: {} image and driver pack files ({} bytes) are in no restored catalog; they are kept",
         f.stray.Count, f.stray.Bytes);
  }
  if (f.codesLost) {
    json::Value notes = json::Value::array();
    notes.push_back(
        "the technician access codes of this backup were made on a server with another code key (codes.key is "
        "never part of a backup): issue the codes again after the restart");
    o.put("notes", notes);
  }
  writeJSON(w, 200, o.take());
}

// Whether the restored auth.json holds codes this server cannot check.
bool restoredCodesLost(const std::string& dataDir) {
  Result<std::string> text = readFile(joinPath(dataDir, "auth.json"));
  authFile f;
  return text && !json::decodeInto(*text, f) && !codesCheckableWith(f, dataDir);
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

// The files a restore checks by reading them whole, as the server reads them at
// start. A larger entry is refused rather than read into memory: no catalog or
// credential file this server writes comes near it.
constexpr uint64_t kMaxWholeFile = uint64_t(64) << 20;

// Why a restore stops: the status to answer with and the message. Status 0: it goes on.
struct refusal {
  int status = 0;
  std::string message;
  explicit operator bool() const { return status != 0; }
};

// "restoring <file>: <why>": 400 when the entry itself is at fault, 500 when the server
// could not put it in place.
refusal refuse(int status, const std::string& file, const Error& why) {
  return {status, "restoring " + file + ": " + why.message()};
}

// Why the bytes in `staged` would not load as the file `file` they are to replace
// (the server's own decoders, as at start-up), or none.
Error checkStaged(const std::string& file, const std::string& staged) {
  if (file == "events.ndjson") {
    // Lines that do not decode are skipped by every reader; a line too long to read
    // stops them all.
    Fd fd(::open(staged.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return osError("open", staged, errno);
    lineReader lines(fd.get(), file);
    for (std::string_view line; lines.next(line);) {
    }
    return lines.error();
  }
  Result<std::string> text = readFile(staged);
  if (!text) return text.error();
  auto invalid = [](const char* what, const Error& e) { return Error::wrapped(std::string(what) + e.message(), e); };
  if (file == "auth.json") {
    authFile f;
    if (Error e = json::decodeInto(*text, f)) return invalid("not a valid credential store: ", e);
  } else if (file == "config.json") {
    if (auto c = decodeConfig(*text); !c) return invalid("not a valid configuration: ", c.error());
  } else if (file == "catalog.json") {
    if (auto c = store::DecodeCatalog(*text); !c) return invalid("not a valid image catalog: ", c.error());
  } else if (file == "drivers.json") {
    if (auto c = store::DecodeDrivers(*text); !c) return invalid("not a valid driver-pack catalog: ", c.error());
  } else if (file == "profiles.json") {
    if (auto c = store::DecodeProfiles(*text); !c) return invalid("not a valid profile catalog: ", c.error());
  }
  return {};
}

// The recognised entries of one restore on their way in. Each entry is staged beside
// its target as "<target>.restoring", synced, and checked as the server would load
// it; only when every entry has passed are they swapped in, one rename each, in one
// short run. Until commit() every file a swap replaced is kept as
// "<target>.before-restore" (a hard link, or a synced copy where the file system has
// none), so that a swap cut short, or catalogs that will not reopen, can be undone to
// the byte. Whatever is not committed is undone and removed when the set goes.
//
// Thread-safety: one set belongs to one restore.
class restoreSet {
 public:
  restoreSet() = default;
  restoreSet(const restoreSet&) = delete;
  restoreSet& operator=(const restoreSet&) = delete;
  ~restoreSet();

  // Stages entry `index` of `za` for `target` and checks it.
  refusal add(zip_t* za, zip_uint64_t index, const std::string& file, const std::string& target);
  // Puts every staged entry in place; on failure undoes the entries already swapped.
  refusal swapIn();
  // Puts back every file the swap replaced and removes the ones it created.
  void undo();
  // Keeps the swapped-in files: drops the kept originals.
  void commit();

 private:
  struct entry {
    std::string file;    // the name without its folder prefix
    std::string target;  // the file it replaces
    bool staged = false;   // "<target>.restoring" exists
    bool kept = false;     // "<target>.before-restore" holds the original
    bool swapped = false;  // the staged file is at `target`
    std::string stagedPath() const { return target + ".restoring"; }
    std::string keptPath() const { return target + ".before-restore"; }
  };

  Error stage(zip_t* za, zip_uint64_t index, entry& e, bool& entryAtFault);
  Error keepOriginal(entry& e);

  std::vector<entry> entries_;
  bool committed_ = false;
};

restoreSet::~restoreSet() {
  if (!committed_) undo();
  for (const entry& e : entries_) {
    if (e.staged) ::unlink(e.stagedPath().c_str());
    if (e.kept) ::unlink(e.keptPath().c_str());
  }
}

refusal restoreSet::add(zip_t* za, zip_uint64_t index, const std::string& file, const std::string& target) {
  entries_.push_back({file, target});
  entry& e = entries_.back();
  bool entryAtFault = false;
  if (Error err = stage(za, index, e, entryAtFault)) return refuse(entryAtFault ? 400 : 500, file, err);
  if (Error err = checkStaged(file, e.stagedPath())) return refuse(400, file, err);
  return {};
}

// Writes the entry to "<target>.restoring" and syncs it. `entryAtFault` tells an entry
// that cannot be read from the zip, or holds more than it may, from a write that fails.
Error restoreSet::stage(zip_t* za, zip_uint64_t index, entry& e, bool& entryAtFault) {
  auto bad = [&](Error err) {
    entryAtFault = true;
    return err;
  };
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) != 0) return bad(Error::make(zip_strerror(za)));
  const bool known = st.valid & ZIP_STAT_SIZE;
  const uint64_t limit = e.file == "events.ndjson" ? UINT64_MAX : kMaxWholeFile;
  auto tooLarge = [&](uint64_t n) {
    return bad(
        Error::make(fmt::format("the entry holds {} bytes, more than the {} bytes this file may hold", n, limit)));
  };
  std::string dir = store::parentDir(e.target);
  // A size that cannot fit is refused before a byte is written (a zip bomb).
  volumeSpace space = diskFree(dir);
  if (known && space.totalBytes > 0 && st.size > space.freeBytes)
    return Error::make(fmt::format("the entry holds {} bytes, more than the {} bytes free in {}", st.size,
                                   space.freeBytes, dir));
  if (known && st.size > limit) return tooLarge(st.size);

  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> in(zip_fopen_index(za, index, 0), zip_fclose);
  if (!in) return bad(Error::make(zip_strerror(za)));
  std::string part = e.stagedPath();
  Fd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) return osError("open", part, errno);
  e.staged = true;

  std::unique_ptr<char[]> buf(new char[1 << 20]);
  uint64_t total = 0;
  for (;;) {
    zip_int64_t n = zip_fread(in.get(), buf.get(), 1 << 20);
    if (n < 0) return bad(Error::make(zip_file_strerror(in.get())));
    if (n == 0) break;
    total += n;
    if (known && total > st.size) return bad(Error::make("the entry is longer than it says"));
    if (total > limit) return tooLarge(total);
    if (Error err = writeAll(out.get(), std::string_view(buf.get(), n), part)) return err;
  }
  if (::fsync(out.get()) != 0 && errno != EINVAL) return osError("sync", part, errno);
  if (out.close() != 0) return osError("close", part, errno);
  return {};
}

// Keeps the file the swap is about to replace. Nothing to keep when there is none, or
// when it is a directory (the rename refuses to replace one).
Error restoreSet::keepOriginal(entry& e) {
  struct stat st {};
  if (::lstat(e.target.c_str(), &st) != 0) return errno == ENOENT ? Error() : osError("stat", e.target, errno);
  if (S_ISDIR(st.st_mode)) return {};
  std::string kept = e.keptPath();
  ::unlink(kept.c_str());  // left by a restore that was cut short
  if (::link(e.target.c_str(), kept.c_str()) != 0) {
    if (!S_ISREG(st.st_mode)) return osError("link " + e.target, kept, errno);
    // No hard links here: a copy, with the original's permissions.
    if (Error err = store::copyFile(e.target, kept)) return err;
    if (::chmod(kept.c_str(), st.st_mode & 07777) != 0) {
      Error err = osError("chmod", kept, errno);
      ::unlink(kept.c_str());
      return err;
    }
  }
  e.kept = true;
  return {};
}

refusal restoreSet::swapIn() {
  for (entry& e : entries_) {
    if (Error err = keepOriginal(e)) {
      undo();
      return refuse(500, e.file, err);
    }
    if (::rename(e.stagedPath().c_str(), e.target.c_str()) != 0) {
      Error err = osError("rename " + e.stagedPath(), e.target, errno);
      undo();
      return refuse(500, e.file, err);
    }
    e.staged = false;
    e.swapped = true;
  }
  // The renames must be as durable as the files before the restore is reported done.
  for (const entry& e : entries_)
    if (Error err = syncDir(store::parentDir(e.target))) {
      undo();
      return refuse(500, e.file, err);
    }
  return {};
}

void restoreSet::undo() {
  bool any = false;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    entry& e = *it;
    if (!e.swapped) continue;
    any = true;
    e.swapped = false;
    if (!e.kept) {
      ::unlink(e.target.c_str());
    } else if (::rename(e.keptPath().c_str(), e.target.c_str()) == 0) {
      e.kept = false;
    } else {
      // The original stays beside the target, where the administrator can find it.
      logf("WARNING: restore: {} cannot be put back ({}); the original is kept as {}", e.target,
           osError("rename " + e.keptPath(), e.target, errno).message(), e.keptPath());
      e.kept = false;
    }
  }
  if (any)
    for (const entry& e : entries_) (void)syncDir(store::parentDir(e.target));
}

void restoreSet::commit() {
  committed_ = true;
  for (entry& e : entries_)
    if (std::exchange(e.kept, false)) ::unlink(e.keptPath().c_str());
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
  if (Error e = upload.fill(r.body())) return writeErr(w, uploadErrStatus(e), e.message());

  int code = 0;
  zipArchive za(zip_open(upload.path().c_str(), ZIP_RDONLY, &code));
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return writeErr(w, 400, "not a valid backup zip: " + text);
  }

  // Central-directory order; anything not exactly whitelisted is skipped. A file that
  // the backup holds twice is refused: which copy is meant cannot be told.
  std::vector<restoreItem> items;
  bool storeFiles = false;
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(za.get(), i, ZIP_FL_ENC_RAW);
    if (!name) continue;
    std::optional<std::string> file = whitelisted(name, "data/", kDataFiles);
    bool inStore = false;
    if (!file && (file = whitelisted(name, "store/", kStoreFiles))) inStore = storeFiles = true;
    if (!file) continue;
    for (const restoreItem& seen : items)
      if (seen.file == *file && seen.inStore == inStore)
        return writeErr(w, 400, "restoring " + *file + ": the backup holds " + name + " more than once");
    items.push_back({static_cast<zip_uint64_t>(i), *file, inStore});
  }
  if (items.empty()) return writeErr(w, 400, "no recognizable Tarrow files in the backup");

  // Every entry is staged and checked before the first file is replaced; any refusal
  // leaves every file as it was.
  restoreSet set;
  for (const restoreItem& it : items)
    if (!it.inStore)
      if (refusal no = set.add(za.get(), it.index, it.file, joinPath(cfg_.DataDir, it.file)))
        return writeErr(w, no.status, no.message);
  if (!storeFiles) {
    if (refusal no = set.swapIn()) return writeErr(w, no.status, no.message);
    set.commit();
    return replyRestored(w, static_cast<int>(items.size()), {.codesLost = restoredCodesLost(cfg_.DataDir)});
  }

  // Replacing the catalogs of the current store: its in-memory catalogs must never be
  // saved over the restored files, so it is retired (refused while anything is writing
  // into it) and the directory opened afresh afterwards. The store lock is held for
  // writing throughout, so no request works on the store meanwhile.
  std::unique_lock<RWLock> lk(storeMu_);
  std::shared_ptr<store::Store> cur = store_;
  if (activeCaptures() > 0)
    return writeErr(w, 409, "cannot restore the image catalogs while direct captures are active");
  for (const restoreItem& it : items)
    if (it.inStore)
      if (refusal no = set.add(za.get(), it.index, it.file, joinPath(cur->Dir(), it.file)))
        return writeErr(w, no.status, no.message);
  if (cur->Retire())
    return writeErr(w, 409, "cannot restore the image catalogs while uploads or other writes into the image store "
                            "are in progress");

  refusal no = set.swapIn();
  if (!no) {
    Result<std::unique_ptr<store::Store>> fresh = store::Store::Open(cur->Dir());
    if (fresh) {
      store_ = std::move(*fresh);
      set.commit();
      // The restored catalogs against the folders as they are now: an entry whose file
      // has gone since the backup is dropped, and files added since are kept and told.
      restoreFindings found{.codesLost = restoredCodesLost(cfg_.DataDir)};
      if (auto dropped = store_->DropMissing()) found.dropped = std::move(*dropped);
      else logf("WARNING: restore: {}", dropped.error().message());
      found.stray = store_->Uncatalogued();
      return replyRestored(w, static_cast<int>(items.size()), found);
    }
    set.undo();
    no = {500, "the restored catalogs cannot be opened, the store keeps its own: " + fresh.error().message()};
  }
  // Every file is as it was: the retired store gives way to one opened afresh on them.
  if (Result<std::unique_ptr<store::Store>> again = store::Store::Open(cur->Dir())) {
    store_ = std::move(*again);
  } else {
    Error back = cur->Reactivate();
    logf("WARNING: the image catalogs in {} cannot be opened again after a failed restore ({}); the store's own "
         "catalogs are {}",
         cur->Dir(), again.error().message(), back ? "not all written back: " + back.message() : "written back");
  }
  writeErr(w, no.status, no.message);
}

}  // namespace tarrow::server
