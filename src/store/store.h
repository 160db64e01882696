// The image store: one directory holding the image files, the driver-pack files and
// their JSON catalogs. A Store loads its catalogs when it is opened, answers every
// look-up from memory and rewrites a catalog file whole after each change to it.
//
//   <dir>/images/<id>.wim      one file per catalogued image (<id>.wim.part while it
//                              streams in)
//   <dir>/drivers/<id>.zip     one file per driver pack
//   <dir>/catalog.json         the image catalog, newest first
//   <dir>/drivers.json, <dir>/profiles.json
//
// An image is catalogued only once its file is complete under its final name, and
// catalog.json is replaced atomically, so after a crash at any instant it is either
// the old or the new catalog and never lists an incomplete file.
//
// Ownership: the server holds the current Store; the store keeps no file open between
// calls and has no close operation.
//
// Thread-safety: every public operation may be called from any thread. `mu` guards
// the maps and the catalog files; it is never held while file contents stream, so
// uploads and downloads run side by side.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/driver_records.h"
#include "protocol/image_records.h"
#include "store/files.h"
#include "util/error.h"

namespace tarrow::store {

using protocol::ImageInfo;
using protocol::ServiceRecord;
using protocol::DeployProfile;
using protocol::DriverPack;

// The store's not-found errors. Callers recognise them by identity (err.is(...)),
// never by text, and answer 404.
inline const Error ErrImageNotFound = Error::make("store: image not found");
inline const Error ErrDriverPackNotFound = Error::make("store: driver pack not found");
inline const Error ErrProfileNotFound = Error::make("store: deployment profile not found");
// The store has been moved away (a migration) or its catalogs reloaded from disk (a
// restore): this Store object no longer stands for its directory and saves nothing.
// An upload refused this way has not read its body yet and may go to the current
// store instead.
inline const Error ErrStoreMoved =
    Error::make("store: the image store was moved or reloaded meanwhile; send the request again");
// A migration or reload cannot start while writes into the store are in progress.
inline const Error ErrStoreBusy = Error::make("store: writes into the image store are in progress");
// An upload whose SHA-256 is not the one its sender named; nothing was stored.
inline const Error ErrDigestMismatch = Error::make("digest mismatch");
// A verification whose file changed under it (serviced, replaced, moved) or whose
// store was moved meanwhile: nothing was recorded; verify again later.
inline const Error ErrChangedMeanwhile =
    Error::make("store: the file was changed, serviced or moved while it was verified; verify it again");
// A paced read given up because its stop was requested.
inline const Error ErrStopped = Error::make("store: stopped");

// The two kinds of file the store verifies.
enum class FileKind { Image, DriverPack };

// One catalogued file, when it was last verified (none: never) and when its bytes were
// last hashed at all: that verification, else its servicing or its ingest.
struct VerifyDue {
  FileKind kind = FileKind::Image;
  std::string id;
  std::optional<Time> verifiedAt;
  Time hashedAt{};
};

// How a verification reads: at most `bytesPerSecond` (0: as fast as it can), given up
// with ErrStopped once `stop` is requested.
struct ReadPace {
  int64_t bytesPerSecond = 0;
  std::stop_token stop{};
};

// The descriptive fields of a new image, stored exactly as given.
struct ImageMeta {
  std::string Name{};
  std::string Description{};
  std::string OSName{};
  std::string Category{};
  std::string CreatedBy{};  // a technician's name or a label
};

struct StoreStats {
  int64_t ImageCount = 0;   // catalogued images
  int64_t ImagesBytes = 0;  // the sum of their "size_bytes"
};

// Image and pack files that no catalog lists.
struct UncataloguedFiles {
  int64_t Count = 0;
  int64_t Bytes = 0;
};

// An image opened for download, and its entry.
struct OpenImage {
  File file;
  ImageInfo info;
};

// A driver pack opened for download, and its record.
struct OpenDriverPack {
  File file;
  DriverPack pack;
};

// A new identifier: 6 bytes from the secure random source as 12 lowercase
// hexadecimal digits. Images, driver packs and profiles all use it.
Result<std::string> newID();

// The three catalog files decoded exactly as Open loads them: JSON null is an empty
// list, unknown members are ignored, and an id that is not one plain file name is
// refused. For a caller that must know a file will open before it puts the file in
// place (a restore). The error is the decoder's own, without the file's path.
Result<std::vector<ImageInfo>> DecodeCatalog(std::string_view text);      // catalog.json
Result<std::vector<DriverPack>> DecodeDrivers(std::string_view text);     // drivers.json
Result<std::vector<DeployProfile>> DecodeProfiles(std::string_view text);  // profiles.json

// Whether two paths name the same existing directory, whatever their spelling (a link,
// a bind mount, a ".." detour): compared by device and inode. False when either is
// missing.
bool SameDirectory(const std::string& a, const std::string& b);
// Whether `path` is `dir` or lies inside it: `path` or one of its existing parents is
// `dir` by device and inode (a relative path is taken from the working directory).
bool WithinDirectory(const std::string& path, const std::string& dir);

// A move of the library between directories, in files. The target holds
// kMigratingMarker (the source's path) from the first copy until the move is finished;
// a directory the library has left holds kMovedMarker (the new path), so that a start
// on it says where the library went instead of serving an empty one.
inline constexpr char kMigratingMarker[] = "migrating-from.txt";
inline constexpr char kMovedMarker[] = "moved-to.txt";
// Beside "<id>.wim" while a servicing run may change the file (Store::BeginService).
inline constexpr char kServicingSuffix[] = ".servicing";

class Store;

// Finishes a move cut short after its commit point (a crash): as Store::FinishMoveTo,
// by paths, with the ids of what moved taken from `to`.
Error FinishMove(const std::string& from, const Store& to);
// Undoes a move cut short before its commit point: removes from `target` the copies of
// the files `from` lists, the target's catalogs and kMigratingMarker. Returns the bytes
// removed.
int64_t DiscardMoveTarget(const std::string& target, const Store& from);

class Store {
 public:
  // Opens the store in `dir`: creates its images and drivers folders, checks that the
  // directory can be written, and loads catalog.json, drivers.json and profiles.json.
  // Nothing can be streaming into a store that is being opened, so what an earlier run
  // that stopped abruptly left is tidied here: partial uploads are removed (one log
  // line with their count and bytes), a removal cut short is finished or undone, an
  // image whose servicing run was cut short is hashed again and its entry corrected
  // (with a history record saying so), and
  // image and pack files that no catalog lists are reported (a warning with their
  // count and bytes) and kept. A catalog is written only to finish a cut-short
  // removal. A failed Open leaves the folders it created.
  static Result<std::unique_ptr<Store>> Open(const std::string& dir);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The directory exactly as given to Open.
  const std::string& Dir() const { return dir_; }

  // ---- Look-ups (copies, never the stored records) -----------------------------------

  // All images, newest "created_at" first.
  std::vector<ImageInfo> List() const;
  // As List, without waiting: nothing while the store's lock is held elsewhere for
  // longer than a moment (lockBriefly).
  std::optional<std::vector<ImageInfo>> TryList() const;
  Result<ImageInfo> Get(const std::string& id) const;
  // The image file of a catalogued id; whether it exists is not checked.
  Result<std::string> ImageFilePath(const std::string& id) const;
  // The distinct non-empty categories, sorted byte-wise (case matters).
  std::vector<std::string> Categories() const;
  // Counts from the catalog; the files on disk are not consulted.
  StoreStats Stats() const;
  // The image and pack files in the images and drivers folders that no catalog lists:
  // left by a crash between a file's final rename and its catalog rewrite, or put there
  // by hand. The store never removes them. Files of uploads still in progress are not
  // counted.
  UncataloguedFiles Uncatalogued() const;

  // ---- Ingest and removal ------------------------------------------------------------

  // Streams `body` to its end into a new image file, hashing it on the way, then
  // catalogs it with what the file holds when it is a WIM. With `expectedSHA256`
  // (lowercase hex) a body of another digest is refused with ErrDigestMismatch. On
  // failure nothing remains: no partial file, no image, no entry.
  Result<ImageInfo> Create(const ImageMeta& meta, Reader& body, const std::string& expectedSHA256 = "");
  // Takes over the complete file at `path` (hashed, then moved into the images
  // folder). After success the file is gone from `path`. On failure no entry remains,
  // and the file stays at `path` unless the catalog could not be written.
  Result<ImageInfo> CreateFromFile(const ImageMeta& meta, const std::string& path);
  // Opens an image for reading; the lock is held only for the look-up.
  Result<OpenImage> OpenFile(const std::string& id);
  // Removes an image and its entry. A file already gone is fine. Works on a full volume
  // too (see removeEntryLocked).
  Error Delete(const std::string& id);
  // What a restored catalog listed without its file.
  struct DroppedEntry {
    std::string kind;  // "image" or "driver pack"
    std::string id;
    std::string name;
  };
  // Takes out of the catalogs every image and driver pack whose file is not there (a
  // restored catalog older than the folders) and saves them; returns what it took out.
  // Files no catalog lists are left as they are (Uncatalogued counts them).
  Result<std::vector<DroppedEntry>> DropMissing();

  // Records that a servicing run is about to change the image's file in place: until
  // ApplyServiceResult has saved its outcome, "<id>.servicing" beside the file holds
  // the run's record, so that a start after a crash re-checks the file and corrects
  // its entry (see Open).
  Error BeginService(const std::string& id, const ServiceRecord& rec);
  // Records a servicing run: history always; the file's size (if > 0) and SHA-256 (if
  // not empty) as measured after the run, whatever its result, with what the file now
  // holds when it is a WIM (read before the lock is taken); on "success" also the
  // next version (0 -> 2 -> 3) and serviced_at. When the catalog cannot be written the
  // change stays in memory (the file was already changed), reaches catalog.json with
  // the next successful rewrite, and the run's record stays on disk for the next
  // start; the error says so.
  Result<ImageInfo> ApplyServiceResult(const std::string& id, int64_t size,
                                       const std::string& sha256, const ServiceRecord& rec);

  // ---- Driver packs and profiles (drivers.cpp, profiles.cpp) ---------------------------

  // All driver packs, newest "created_at" first.
  std::vector<DriverPack> ListDrivers() const;
  // The packs, newest first, with a pattern that fits `model`: the pattern "*", or a
  // non-empty pattern inside the non-empty model, both trimmed and lower-cased.
  std::vector<DriverPack> MatchDrivers(const std::string& model) const;
  // Streams `body` to its end into a new pack file, hashing it on the way, then
  // records it with the given models trimmed and the empty ones dropped ("*" when none
  // remain). On failure nothing remains: no partial file, no pack file, no record.
  // `expectedSHA256` as for Create.
  Result<DriverPack> CreateDriver(const std::string& name, const std::vector<std::string>& models,
                                  const std::string& createdBy, Reader& body,
                                  const std::string& expectedSHA256 = "");
  // Opens a pack file for reading; the lock is held only for the look-up.
  Result<OpenDriverPack> OpenDriver(const std::string& id);
  // Removes a pack and its file. A file already gone is fine. Works on a full volume
  // too (see removeEntryLocked).
  Error DeleteDriver(const std::string& id);

  // All deployment profiles by "name", byte-wise.
  std::vector<DeployProfile> ListProfiles() const;
  Result<DeployProfile> GetProfile(const std::string& id) const;
  // An empty "id" creates a profile (new id, "created_at" now, "next_seq" as given);
  // otherwise updates that profile, keeping its "created_at" and "next_seq" and taking
  // every other field from `p`. Fields are not checked here.
  Result<DeployProfile> SaveProfile(DeployProfile p);
  Error DeleteProfile(const std::string& id);
  // ---- Integrity and WIM metadata (verify.cpp) -------------------------------------------

  // Reads the file back, hashes it and records the outcome in its entry: "verified_at"
  // now and "integrity" "ok" when size and SHA-256 are the catalogued ones, "corrupt"
  // otherwise (a missing file too). The store lock is not held while the file is read.
  // ErrImageNotFound / ErrDriverPackNotFound for an unknown id (also one removed
  // meanwhile), ErrChangedMeanwhile when the file changed or the store moved under
  // the read, ErrStopped, or a read error (nothing recorded then).
  Result<ImageInfo> VerifyImage(const std::string& id, const ReadPace& pace = {});
  Result<DriverPack> VerifyDriver(const std::string& id, const ReadPace& pace = {});
  // Every image and pack last hashed before `before`, oldest first. A file is hashed as
  // it is stored and after a servicing run, so a new file is not due at once.
  std::vector<VerifyDue> DueForVerification(Time before) const;
  // Every image and pack with its last verification.
  std::vector<VerifyDue> Verifications() const;
  // The number of images and packs whose last verification found them corrupt.
  int64_t CorruptCount() const;
  // Reads the WIM metadata of every image that has none and was not tried yet in this
  // process, and saves what was found. A file that is not a readable WIM keeps no
  // metadata (a log line says why). Stops early once `stop` is requested.
  void ReadMissingWimInfo(std::stop_token stop = {});

  // ---- Writers in progress and relocation (relocate.cpp) ---------------------------------

  // Marks one writer streaming into this store's folders (an upload, a capture
  // completion, a servicing run that rewrites an image in place) for as long as the
  // guard lives. While any guard lives, Relocate and Retire refuse with ErrStoreBusy,
  // so the writer never finishes into a directory that has just been emptied or into
  // catalogs that have just been replaced. Take it before the first byte is written:
  //
  //   Result<Store::WriteGuard> g = store->BeginWrite();
  //   if (!g) return g.error();  // ErrStoreMoved: fetch the current store again
  //   ... stream, then catalog the result while *g lives ...
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard();

   private:
    friend class Store;
    explicit WriteGuard(Store* s) : s_(s) {}
    Store* s_;
  };
  // A guard, or ErrStoreMoved once the store has been retired.
  Result<WriteGuard> BeginWrite();

  // Copies the whole library into `target` (already trimmed and cleaned) and returns
  // the store there, complete and synced; this store is retired (it saves nothing
  // again) but keeps its files and catalogs until FinishMoveTo, so that a crash or a
  // failure before the caller's commit point (naming the new store in its settings)
  // leaves the library whole where it was. `target` holds kMigratingMarker from the
  // first copy until the move is finished. Refuses a target that holds a store of its
  // own (catalog.json without the marker), the store's own directory in any spelling,
  // and any start while writers are in progress (ErrStoreBusy). A target left half-done
  // by an earlier attempt is cleared and used again. On failure what was put into the
  // target is removed and this store stays in service. Holds mu throughout.
  Result<std::unique_ptr<Store>> Relocate(const std::string& target);

  // The second half of a move, once the new store `to` is the one in force: leaves
  // kMovedMarker (naming `to`) here, removes this directory's catalogs and then the
  // files that moved, forgets them in memory, and takes the marker out of `to`.
  // Failures leave strays (the next start finishes the job), never a catalog that
  // lists a missing file.
  Error FinishMoveTo(const Store& to);

  // Retires the store so that nothing it holds in memory is ever saved again
  // (ErrStoreMoved from every catalog change), for a caller about to replace its
  // catalog files and open the directory afresh. ErrStoreBusy while writers are in
  // progress.
  Error Retire();
  // Takes a retired store back into service when the replaced files cannot be
  // opened: writes its three catalogs out again from memory, so that the directory
  // holds what the store holds. The first failed rewrite is returned.
  Error Reactivate();

  // Hands out the profile's next sequence number (0 stands for 1). The advanced
  // counter is on disk before the number is returned, so no number is handed out
  // twice, not even across a crash.
  Result<int64_t> AllocateSeq(const std::string& id);

 private:
  friend Error FinishMove(const std::string& from, const Store& to);
  friend int64_t DiscardMoveTarget(const std::string& target, const Store& from);

  explicit Store(std::string dir) : dir_(std::move(dir)) {}

  std::string catalogPath() const;
  std::string imagePath(const std::string& id) const;
  std::string driversPath() const;
  std::string driverZipPath(const std::string& id) const;
  std::string profilesPath() const;

  Error loadCatalog();
  // drivers.cpp and profiles.cpp; Open calls them after loading catalog.json.
  Error loadDrivers();
  Error loadProfiles();

  // Catalogs a new image whose file is complete at imagePath(info.ID); on failure
  // withdraws the entry and removes the file.
  Result<ImageInfo> addImage(ImageInfo info);
  // Streams `body` into place at `path` as writeStreamed does; a digest other than
  // `expectedSHA256` (when given) gives ErrDigestMismatch before the file takes its name.
  static Result<Digest> ingestChecked(Reader& body, const std::string& path, const std::string& expectedSHA256);
  // The shared half of VerifyImage and VerifyDriver over one catalog map; `kind`
  // names the file in the log line of a corrupt finding.
  template <class Rec>
  Result<Rec> verifyEntry(const char* kind, std::map<std::string, Rec>& map, const std::string& id,
                          const std::string& path, Error (Store::*save)(), const Error& notFound,
                          const ReadPace& pace);

  // Marks an id whose file is being put in place while it lives, so that Uncatalogued
  // does not count the file before its entry is made.
  class IngestMark {
   public:
    IngestMark(Store& s, std::string id);
    ~IngestMark();
    IngestMark(const IngestMark&) = delete;
    IngestMark& operator=(const IngestMark&) = delete;

   private:
    Store& s_;
    std::string id_;
  };

  // Removes the payload file `path` of a catalogued entry and the entry: `erase` takes
  // the entry out of memory, `restore` puts it back, `save` rewrites `catalogFile`.
  // The catalog lets go of the entry before the file goes, so it never lists a missing
  // file, even after a crash between the two steps (that leaves an uncatalogued file).
  // When the catalog cannot be rewritten because the volume is full, the file makes the
  // room: it is renamed aside to "<path>.deleting" (a record of the removal that Open
  // finishes or undoes after a crash) and emptied, and then the catalog is rewritten.
  // REQUIRES: mu held.
  Error removeEntryLocked(const std::string& path, const std::string& catalogFile,
                          Error (Store::*save)(), const std::function<void()>& erase,
                          const std::function<void()>& restore);
  // What Open tidies; see Open. REQUIRES: mu held (or the store not yet shared).
  void tidyLeftoversLocked();
  UncataloguedFiles uncataloguedLocked() const;
  // Open's check of servicing runs a crash cut short. REQUIRES: the store not shared.
  void recheckServiceRunsLocked();

  // REQUIRES: mu held.
  std::vector<ImageInfo> listLocked() const;
  // Rewrites catalog.json atomically. REQUIRES: mu held.
  Error saveLocked();
  // Rewrites a catalog with `save` after a change to memory. When that fails, `undo`
  // puts memory back as it was and the catalog is rewritten once more, so that a file
  // that did get replaced (only its directory sync failed) matches memory again; that
  // second rewrite failing leaves the old file, which is what memory holds by then.
  // So a change that reports an error is in neither memory nor the file.
  // REQUIRES: mu held.
  Error commitLocked(Error (Store::*save)(), const std::function<void()>& undo);

  // Driver packs and profiles. REQUIRES: mu held.
  std::vector<DriverPack> listDriversLocked() const;
  Error saveDriversLocked();  // rewrites drivers.json atomically (0644)
  std::vector<DeployProfile> listProfilesLocked() const;
  Error saveProfilesLocked();  // rewrites profiles.json atomically (0600: it holds secrets)

  // Copies the image and pack files into `target`'s folders. REQUIRES: mu held.
  Error copyFilesLocked(Store& target);

  // Constant after construction.
  const std::string dir_;

  mutable std::mutex mu;
  // Guarded by mu.
  std::map<std::string, ImageInfo> catalog_;
  std::map<std::string, DriverPack> drivers_;
  std::map<std::string, DeployProfile> profiles_;
  int writers_ = 0;       // live WriteGuards
  bool retired_ = false;  // moved away or reloaded: saves nothing any more
  std::set<std::string> ingesting_;  // ids of image and pack files being put in place
  std::set<std::string> wimTried_;   // images whose WIM metadata was looked for (ReadMissingWimInfo)
};

// What the WIM image file at `path` holds, or nothing when it is not a readable WIM
// (logged, naming the image `id`).
std::optional<protocol::WimInfo> wimInfoOrNothing(const std::string& path, const std::string& id);

}  // namespace tarrow::store
