// Backup and restore of the server's configuration, credentials, catalogs and audit
// log (never the image or pack files). The backup is a zip produced while it is sent.
// A restore is all or nothing: every whitelisted entry is staged beside its target and
// checked as the server would load it at its next start, and only then are they all
// swapped in under a journal (see backup.h); a refusal leaves every file as it was, so
// a restore never leaves a server that cannot start, and a crash during the swap is
// undone by the next start. It reloads the image catalogs it replaced so that the
// running server never writes its old catalogs back over them.
#include "server/backup.h"

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <zip.h>

#include "os/calendar.h"
#include "server/auth.h"
#include "server/backup_zip.h"
#include "server/config.h"
#include "server/diskfree.h"
#include "server/events.h"
#include "server/reply.h"
#include "server/request_body.h"
#include "server/server.h"
#include "server/upload_room.h"
#include "store/store.h"
#include "util/fsutil.h"
#include "util/json.h"
#include "util/log.h"
#include "util/random.h"

namespace tarrow::server {

namespace {

// The files a backup holds and a restore accepts, by folder.
constexpr std::array<const char*, 3> kDataFiles = {"config.json", "auth.json", "events.ndjson"};
constexpr std::array<const char*, 3> kStoreFiles = {"catalog.json", "drivers.json", "profiles.json"};

// The journal of a swap in progress, in the data directory, and what a restore leaves
// beside each target while it runs: the staged new file and the kept original.
constexpr char kJournalFile[] = "restore.json";
constexpr char kStagedSuffix[] = ".restoring";
constexpr char kKeptSuffix[] = ".before-restore";
// The restore's upload in the temporary folder: kUploadPrefix + random + ".zip".
constexpr char kUploadPrefix[] = "ostrevaine-restore-";

constexpr char kRestored[] =
    "restored \xE2\x80\x94 restart the Tarrow (service: restart it; console: relaunch) for the changes to take effect";

// Today's date in local time, "2024-05-31", for the backup's file name.
std::string localDateText() {
  const os::Calendar c = os::localCalendar(static_cast<int64_t>(std::time(nullptr)));
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

// The time now in UTC, "2024-05-31T08:15:00Z", for the manifest.
std::string utcStampText() {
  const os::Calendar c = os::utcCalendar(static_cast<int64_t>(std::time(nullptr)));
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// Adds one file whole, as much of it as there is when it is opened. A file that
// cannot be opened (not there yet) is left out.
Error addFileEntry(zipStreamWriter& zip, const std::string& name, const std::string& path) {
  Result<os::File> f = os::openRead(path);
  if (!f) return {};
  Result<os::Info> info = f->info();
  if (!info || info->kind != os::Kind::Regular) return {};
  return zip.addFile(name, *f, static_cast<uint64_t>(info->size));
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

// Whether `f` is still the file named `path` (a start tidying the temporary folder
// may have removed the name).
bool stillNamed(const os::File& f, const std::string& path) {
  Result<os::FileId> open = f.id();
  Result<os::Info> named = os::stat(path);
  return open && named && *open == named->id;
}

// The restore's upload on disk; removed whatever happens. While it lives the file is
// locked: a start tidying the temporary folder removes only uploads whose lock it can
// take, that is, whose server is gone.
class tempZip {
 public:
  ~tempZip() {
    if (!path_.empty()) (void)os::removeFile(path_);  // still locked: no start takes it meanwhile
  }
  Error create(const std::string& dir) {
    for (;;) {
      Result<std::string> id = randomHex(6);
      if (!id) return id.error();
      std::string path = joinPath(dir, std::string(kUploadPrefix) + *id + ".zip");
      Result<os::File> file = os::create(path, {.mode = 0600, .how = os::CreateMode::Exclusive});
      if (!file && file.error().is(ErrExist)) continue;
      if (!file) return file.error();
      // The lock is held by a second open file, which stays open after fill() has
      // closed the one written.
      Result<os::File> lock = os::openRead(path);
      Error e = lock ? lock->lock() : lock.error();
      if (e) {
        (void)os::removeFile(path);
        return e;
      }
      // Between its creation and the lock, a starting server may have taken the file
      // for a leftover and removed it: then a new one.
      if (!stillNamed(*lock, path)) continue;
      file_ = std::move(*file);
      lock_ = std::move(*lock);
      path_ = path;
      return {};
    }
  }
  // Copies the request body in and closes the file.
  Error fill(http::BodyReader& body) {
    if (Error e = copyBody(body, file_)) return e;
    return file_.close();
  }
  const std::string& path() const { return path_; }

 private:
  os::File file_;
  os::File lock_;  // holds the lock until the file is removed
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
    Result<os::File> f = os::openRead(staged);
    if (!f) return f.error();
    lineReader lines(*f, file);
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

// Whether `path` names a file a restore replaces: one of the whitelisted names.
bool isRestoreTarget(const std::string& path) {
  const std::string name = os::baseName(path);
  for (const auto* list : {&kDataFiles, &kStoreFiles})
    for (const char* f : *list)
      if (name == f) return true;
  return false;
}

// One target of a swap as the journal records it.
struct journalEntry {
  std::string path;   // the file the restore replaces, absolute
  bool kept = false;  // its original was kept as "<path>.before-restore" before the swap began
};

json::Value toJSON(const journalEntry& e) {
  json::Object o;
  o.put("path", e.path).put("kept", e.kept);
  return o.take();
}

Error fromJSON(const json::Value& v, journalEntry& e) {
  return json::Reader(v).get("path", e.path).get("kept", e.kept).error();
}

// The journal's text: {"targets": [...]}.
Error decodeJournal(std::string_view text, std::vector<journalEntry>& targets) {
  Result<json::Value> v = json::decode(text);
  if (!v) return v.error();
  if (!v->is_object()) return json::detail::typeError("", "an object");
  return json::Reader(*v).get("targets", targets).error();
}

// Removes the journal; the restore it names is then over, whichever way it went.
Error removeJournal(const std::string& journal) { return os::removeIfExists(journal); }

// The recognised entries of one restore on their way in. Each entry is staged beside
// its target as "<target>.restoring", synced, and checked as the server would load
// it; only when every entry has passed are they swapped in, one rename each, in one
// short run. Before the first rename every original is kept as
// "<target>.before-restore" (a hard link, or a synced copy where the file system has
// none) and the journal naming every target is on disk; commit() removes the journal
// (the commit point) and only then the kept originals. So a swap cut short, or
// catalogs that will not reopen, can be undone to the byte, here or, after a crash, by
// the next start (undoInterruptedRestore). Whatever is not committed is undone and
// removed when the set goes.
//
// Thread-safety: one set belongs to one restore.
class restoreSet {
 public:
  // `journal`: the journal's path in the data directory.
  explicit restoreSet(std::string journal) : journal_(std::move(journal)) {}
  restoreSet(const restoreSet&) = delete;
  restoreSet& operator=(const restoreSet&) = delete;
  ~restoreSet();

  // Stages entry `index` of `za` for `target` and checks it.
  refusal add(zip_t* za, zip_uint64_t index, const std::string& file, const std::string& target);
  // Keeps the originals, writes the journal and puts every staged entry in place; on
  // failure undoes the entries already swapped.
  refusal swapIn();
  // Puts back every file the swap replaced and removes the ones it created; then the
  // journal goes, unless a file could not be put back (the next start tries again).
  void undo();
  // Keeps the swapped-in files: removes the journal, then the kept originals. An error
  // (the journal cannot be removed) leaves the restore uncommitted: undo it.
  Error commit();

 private:
  struct entry {
    std::string file;    // the name without its folder prefix
    std::string target;  // the file it replaces
    bool staged = false;   // "<target>.restoring" exists
    bool kept = false;     // "<target>.before-restore" holds the original
    bool swapped = false;  // the staged file is at `target`
    std::string stagedPath() const { return target + kStagedSuffix; }
    std::string keptPath() const { return target + kKeptSuffix; }
  };

  Error stage(zip_t* za, zip_uint64_t index, entry& e, bool& entryAtFault);
  Error keepOriginal(entry& e);
  Error writeJournal() const;
  // Syncs the folders of every target (their renames, links and copies).
  Error syncTargetDirs() const;

  const std::string journal_;
  std::vector<entry> entries_;
  bool journaled_ = false;  // the journal is on disk
  bool committed_ = false;
};

restoreSet::~restoreSet() {
  if (!committed_) undo();
  for (const entry& e : entries_) {
    if (e.staged) (void)os::removeFile(e.stagedPath());
    if (e.kept) (void)os::removeFile(e.keptPath());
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
  std::string dir = os::parentDir(e.target);
  // A size that cannot fit is refused before a byte is written (a zip bomb).
  volumeSpace space = diskFree(dir);
  if (known && space.totalBytes > 0 && st.size > space.freeBytes)
    return Error::make(fmt::format("the entry holds {} bytes, more than the {} bytes free in {}", st.size,
                                   space.freeBytes, dir));
  if (known && st.size > limit) return tooLarge(st.size);

  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> in(zip_fopen_index(za, index, 0), zip_fclose);
  if (!in) return bad(Error::make(zip_strerror(za)));
  std::string part = e.stagedPath();
  Result<os::File> out = os::create(part, {.mode = 0600});
  if (!out) return out.error();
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
    if (Error err = out->write(std::string_view(buf.get(), static_cast<size_t>(n)))) return err;
  }
  if (Error err = out->sync()) return err;
  return out->close();
}

// Keeps the file the swap is about to replace. Nothing to keep when there is none, or
// when it is a directory (the rename refuses to replace one).
Error restoreSet::keepOriginal(entry& e) {
  Result<os::Info> st = os::stat(e.target);
  if (!st) return st.error().is(ErrNotExist) ? Error() : st.error();
  if (st->kind == os::Kind::Directory) return {};
  std::string kept = e.keptPath();
  (void)os::removeFile(kept);  // left by a restore that was cut short
  if (Error linkErr = os::hardLink(e.target, kept)) {
    if (st->kind != os::Kind::Regular) return linkErr;
    // No hard links here: a copy, with the original's permissions.
    if (Error err = os::copyFile(e.target, kept, st->mode)) return err;
    if (Error err = os::setMode(kept, st->mode)) {
      (void)os::removeFile(kept);
      return err;
    }
  }
  e.kept = true;
  return {};
}

Error restoreSet::writeJournal() const {
  std::vector<journalEntry> targets;
  for (const entry& e : entries_) {
    // Absolute, so that a start from another working directory finds the same files.
    Result<std::string> abs = os::absolutePath(e.target);
    targets.push_back({abs ? *abs : e.target, e.kept});
  }
  json::Object o;
  o.put("targets", targets);
  return writeFileAtomic(journal_, json::encodeIndent(o.take()), 0600);
}

Error restoreSet::syncTargetDirs() const {
  for (const entry& e : entries_)
    if (Error err = syncDir(os::parentDir(e.target))) return err;
  return {};
}

refusal restoreSet::swapIn() {
  // Every original kept and on disk, then the journal: from the first rename on, a
  // crash leaves what the next start needs to put every file back.
  for (entry& e : entries_)
    if (Error err = keepOriginal(e)) return refuse(500, e.file, err);
  if (Error err = syncTargetDirs()) return {500, "cannot keep the files a restore replaces: " + err.message()};
  if (Error err = writeJournal()) {
    (void)removeJournal(journal_);
    return {500, "cannot record the restore: " + err.message()};
  }
  journaled_ = true;
  for (entry& e : entries_) {
    if (Error err = os::replaceFile(e.stagedPath(), e.target)) {
      undo();
      return refuse(500, e.file, err);
    }
    e.staged = false;
    e.swapped = true;
  }
  // The renames must be as durable as the files before the restore is reported done.
  for (const entry& e : entries_)
    if (Error err = syncDir(os::parentDir(e.target))) {
      undo();
      return refuse(500, e.file, err);
    }
  return {};
}

void restoreSet::undo() {
  bool whole = true;  // every swapped file is back, and that is on disk
  bool any = false;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    entry& e = *it;
    if (!e.swapped) continue;
    any = true;
    e.swapped = false;
    if (!e.kept) {
      if (os::removeIfExists(e.target)) whole = false;
    } else if (Error err = os::replaceFile(e.keptPath(), e.target); !err) {
      e.kept = false;
    } else {
      // The original stays beside the target, where the administrator can find it and
      // where the next start puts it back.
      logf("WARNING: restore: {} cannot be put back ({}); the original is kept as {}", e.target, err.message(),
           e.keptPath());
      e.kept = false;
      whole = false;
    }
  }
  if (any && syncTargetDirs()) whole = false;
  if (!journaled_) return;
  if (!whole) {
    logf("WARNING: restore: {} is kept: the next start puts back what could not be put back now", journal_);
    journaled_ = false;  // the next start's now
    return;
  }
  if (Error err = removeJournal(journal_)) {
    logf("WARNING: restore: {}", err.message());
    return;
  }
  journaled_ = false;
  (void)syncDir(os::parentDir(journal_));
}

Error restoreSet::commit() {
  if (journaled_) {
    if (Error err = removeJournal(journal_)) return err;
    journaled_ = false;
    if (Error err = syncDir(os::parentDir(journal_))) {
      // Should the journal come back after a crash, the next start undoes the restore:
      // the originals must still be there for that.
      logf("WARNING: restore: {}; the files it replaced are kept beside them until the next start", err.message());
      committed_ = true;
      for (entry& e : entries_) e.kept = false;
      return {};
    }
  }
  committed_ = true;
  for (entry& e : entries_)
    if (std::exchange(e.kept, false)) (void)os::removeFile(e.keptPath());
  return {};
}

}  // namespace

void Server::handleBackup(http::ResponseWriter& w, http::Request&) {
  std::string storeDir = getStore()->Dir();
  w.header().set("Content-Type", "application/zip");
  w.header().set("Content-Disposition",
                 "attachment; filename=\"ostrevaine-backup-" + localDateText() + ".zip\"");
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
    err = zip.addBytes("MANIFEST.txt", "Ostrevaine Tarrow backup\ncreated: " + utcStampText() +
                                           "\nversion: " + cfg_.Version +
                                           "\nnote: config + catalogs only; image/driver payloads are not included\n");
  if (!err) err = zip.finish();
  if (err) logf("backup: not completed: {}", err.message());
  else noteBackup();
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
  restoreSet set(joinPath(cfg_.DataDir, kJournalFile));
  for (const restoreItem& it : items)
    if (!it.inStore)
      if (refusal no = set.add(za.get(), it.index, it.file, joinPath(cfg_.DataDir, it.file)))
        return writeErr(w, no.status, no.message);
  if (!storeFiles) {
    if (refusal no = set.swapIn()) return writeErr(w, no.status, no.message);
    if (Error e = set.commit()) {
      set.undo();
      return writeErr(w, 500, "the restore could not be completed: " + e.message());
    }
    restoreFindings found;
    found.codesLost = restoredCodesLost(cfg_.DataDir);
    return replyRestored(w, static_cast<int>(items.size()), found);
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
    Error notCommitted = fresh ? set.commit() : Error();
    if (fresh && !notCommitted) {
      store_ = std::move(*fresh);
      // The restored catalogs against the folders as they are now: an entry whose file
      // has gone since the backup is dropped, and files added since are kept and told.
      restoreFindings found;
      found.codesLost = restoredCodesLost(cfg_.DataDir);
      if (auto dropped = store_->DropMissing()) found.dropped = std::move(*dropped);
      else logf("WARNING: restore: {}", dropped.error().message());
      found.stray = store_->Uncatalogued();
      return replyRestored(w, static_cast<int>(items.size()), found);
    }
    set.undo();
    no = fresh ? refusal{500, "the restore could not be completed: " + notCommitted.message()}
               : refusal{500, "the restored catalogs cannot be opened, the store keeps its own: " +
                                  fresh.error().message()};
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

// ---- Start-up ---------------------------------------------------------------------------

namespace {

// Removes the regular file `path` if it is there, logging it with its size and `what`
// it was.
void removeLeftover(const std::string& path, const char* what) {
  Result<os::Info> st = os::stat(path);
  if (!st || st->kind != os::Kind::Regular) return;
  if (Error e = os::removeFile(path)) {
    logf("WARNING: restore: cannot remove {}: {}", path, e.message());
    return;
  }
  logf("restore: removed {} ({} bytes), {}", path, st->size, what);
}

// Puts one target of a journal back as it was before the restore.
Error putBack(const journalEntry& t) {
  const std::string kept = t.path + kKeptSuffix;
  Result<os::Info> cur = os::stat(t.path);
  if (Result<os::Info> k = os::stat(kept)) {
    if (cur && k->id == cur->id) {
      // Kept, but the swap stopped before this file: it is the original itself.
      (void)os::removeFile(kept);
      logf("restore: {} was not replaced yet; unchanged", t.path);
      return {};
    }
    if (Error e = os::replaceFile(kept, t.path)) return e;
    logf("restore: put back {} as it was before the restore", t.path);
    return {};
  }
  // No kept original: either there was none (the restore added the file, if it is
  // there) or it has been put back already.
  if (!t.kept && cur && cur->kind == os::Kind::Regular) {
    if (Error e = os::removeFile(t.path)) return e;
    logf("restore: removed {} ({} bytes), which the restore had added", t.path, cur->size);
  }
  return {};
}

}  // namespace

Error undoInterruptedRestore(const std::string& dataDir) {
  const std::string journal = joinPath(dataDir, kJournalFile);
  Result<std::string> text = readFile(journal);
  if (!text && text.error().is(ErrNotExist)) return {};
  auto fail = [&](const Error& why) {
    return Error::wrapped("restore: a restore was cut short and cannot be undone (" + journal +
                              " is kept for the next start): " + why.message(),
                          why);
  };
  if (!text) return fail(text.error());
  std::vector<journalEntry> targets;
  if (Error e = decodeJournal(*text, targets)) return fail(e);

  logf("restore: a restore was cut short; putting back the {} files it was replacing", targets.size());
  std::set<std::string> dirs;
  for (const journalEntry& t : targets) {
    if (!isRestoreTarget(t.path)) {
      logf("WARNING: restore: {} names {}, which no restore replaces; left alone", journal, t.path);
      continue;
    }
    if (Error e = putBack(t)) return fail(e);
    removeLeftover(t.path + kStagedSuffix, "staged by the restore");
    dirs.insert(os::parentDir(t.path));
  }
  for (const std::string& dir : dirs)
    if (Error e = syncDir(dir)) return fail(e);
  if (Error e = removeJournal(journal)) return fail(e);
  if (Error e = syncDir(dataDir)) logf("WARNING: restore: {}", e.message());
  logf("restore: the restore that was cut short is undone; every file it touched is as it was before it");
  return {};
}

void tidyRestoreLeftovers(const std::string& dataDir, const std::string& storeDir, const std::string& tempDir) {
  for (const auto& [dir, files] : {std::pair{dataDir, &kDataFiles}, std::pair{storeDir, &kStoreFiles}})
    for (const char* f : *files) {
      const std::string target = joinPath(dir, f);
      removeLeftover(target + kStagedSuffix, "left by a restore that was cut short before its swap");
      removeLeftover(target + kKeptSuffix, "left by a restore that was cut short after its swap");
    }

  // Uploads: only those whose lock can be taken, so never one a live server is reading.
  Result<std::vector<os::DirEntry>> entries = os::listDir(tempDir);
  if (!entries) return;
  for (const os::DirEntry& entry : *entries) {
    const std::string& name = entry.name;
    if (!name.starts_with(kUploadPrefix) || !name.ends_with(".zip")) continue;
    const std::string path = joinPath(tempDir, name);
    Result<os::File> f = os::openRead(path, true);
    if (!f) continue;
    if (Result<bool> mine = f->ownedByProcessUser(); !mine || !*mine) continue;
    if (Result<bool> locked = f->tryLock(); !locked || !*locked) continue;  // its server is still running
    removeLeftover(path, "the upload of a restore that was cut short");
  }
}

}  // namespace tarrow::server
