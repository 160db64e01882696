#include "server/servicing.h"

#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <sstream>

#include "os/dir.h"
#include "os/file.h"
#include "os/fs.h"
#include "server/diskfree.h"
#include "server/upload_room.h"
#include "server/reply.h"
#include "server/request_body.h"
#include "server/server.h"
#include "store/files.h"
#include "util/fsutil.h"
#include "util/log.h"
#include "util/process.h"
#include "util/textcase.h"

namespace tarrow::server {

namespace {

constexpr size_t kCopyBuffer = 1 << 20;

// The extension of a base name in lower case: from the last "." on, or "".
std::string lowerExtension(std::string_view base) {
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(base.substr(dot));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

bool isPackageName(std::string_view base) {
  std::string ext = lowerExtension(base);
  return ext == ".msu" || ext == ".cab";
}

// The last element of a zip entry name; both separators count, as zips made on
// Windows may use backslashes.
std::string_view baseName(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::string zipOpenError(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string msg = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return msg;
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// How much the packages of one zip may still take unpacked, and what sets that bound.
struct unpackRoom {
  uint64_t bytes;
  bool capped;  // the cap on unpacked packages, not the free space

  std::string text() const {
    return std::to_string(bytes) + (capped ? " bytes allowed for unpacked packages" : " bytes of free space");
  }
};

// Streams entry `index` into `target`, counting what it writes against `room`, which
// shrinks by what was written: the sizes in the zip's headers may lie.
Error extractEntry(zip_t* za, zip_uint64_t index, const std::string& name, const std::string& target,
                   unpackRoom& room) {
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(za, index, 0));
  if (!in) return Error::make(std::string("opening ") + name + ": " + zip_strerror(za));
  Result<os::File> out = os::create(target);
  if (!out) return out.error();
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  for (;;) {
    zip_int64_t n = zip_fread(in.get(), buf.get(), kCopyBuffer);
    if (n < 0) return Error::make(std::string("reading ") + name + ": " + zip_file_strerror(in.get()));
    if (n == 0) break;
    if (static_cast<uint64_t>(n) > room.bytes)
      return Error::make(name + ": the entry is larger than the " + std::to_string(room.bytes) +
                         (room.capped ? " bytes left for unpacked packages" : " bytes of free space left for it"));
    if (Error e = out->write(std::string_view(buf.get(), static_cast<size_t>(n)))) return e;
    room.bytes -= static_cast<uint64_t>(n);
  }
  return out->close();
}

std::atomic<uint64_t> maxPackageBytes{kMaxPackageBytes};

}  // namespace

// ---- DISM ------------------------------------------------------------------------------

std::pair<std::string, Error> runDism(const std::vector<std::string>& args) {
  Result<ProcessResult> run = runProgram("dism.exe", args);
  if (!run) return {"", Error::wrap("dism.exe: ", run.error())};
  if (!run->success()) return {run->output, Error::make(run->statusText())};
  return {run->output, {}};
}

std::string firstError(const std::string& output, const Error& runErr) {
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    std::string_view t = trimSpace(line);
    if (t.starts_with("Error:") || t.find("Error code") != std::string_view::npos) return std::string(t);
  }
  return runErr.message();
}

Error applyPackages(const std::string& mountDir, const std::string& packagesDir) {
  std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
  Result<std::vector<os::DirEntry>> list = os::listDir(packagesDir);
  if (!list) return Error::wrap("reading " + packagesDir + ": ", list.error());
  for (const os::DirEntry& e : *list) entries.emplace_back(e.name, e.kind == os::Kind::Directory);
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, isDir] : entries) {
    if (isDir || !isPackageName(name)) continue;
    auto [out, err] = runDism({"/Image:" + mountDir, "/Add-Package", "/PackagePath:" + joinPath(packagesDir, name)});
    if (err) return Error::make("add-package " + name + ": " + firstError(out, err));
  }
  return {};
}

Error serviceWIM(const std::string& imageFile, const std::string& mountDir, const std::string& packagesDir) {
  if (Error e = makeDirs(mountDir, 0755)) return e;
  auto [mountOut, mountErr] =
      runDism({"/Mount-Image", "/ImageFile:" + imageFile, "/Index:1", "/MountDir:" + mountDir});
  if (mountErr) return Error::make("mount: " + firstError(mountOut, mountErr));  // nothing to unmount
  auto discard = [&] { runDism({"/Unmount-Image", "/MountDir:" + mountDir, "/Discard"}); };
  if (Error e = applyPackages(mountDir, packagesDir)) {
    discard();
    return e;
  }
  auto [commitOut, commitErr] = runDism({"/Unmount-Image", "/MountDir:" + mountDir, "/Commit"});
  if (commitErr) {
    discard();
    return Error::make("commit: " + firstError(commitOut, commitErr));
  }
  return {};
}

// ---- Packages --------------------------------------------------------------------------

Result<std::vector<std::string>> extractPackages(const std::string& zipPath, const std::string& packagesDir) {
  if (Error e = makeDirs(packagesDir, 0755)) return e;
  volumeSpace space = diskFree(packagesDir);
  // A volume that cannot be asked (both 0) is not held against the upload.
  uint64_t room = space.totalBytes == 0 ? std::numeric_limits<uint64_t>::max() : space.freeBytes;
  return extractPackagesWithin(zipPath, packagesDir, room);
}

Result<std::vector<std::string>> extractPackagesWithin(const std::string& zipPath, const std::string& packagesDir,
                                                       uint64_t room) {
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(zipPath.c_str(), ZIP_RDONLY, &code));
  if (!za) return Error::make(zipOpenError(code));

  // First the zip's directory alone: the packages, their names and their sizes as the
  // headers state them are checked before a byte is unpacked.
  struct package {
    zip_uint64_t index;
    std::string name, base, target;
  };
  const uint64_t cap = maxPackageBytes.load();
  const unpackRoom budget{std::min(room, cap), cap < room};
  uint64_t declared = 0;
  std::vector<package> packages;
  std::map<std::string, std::string> seen;  // lower-cased base name -> entry name
  const std::string guard = cleanPath(packagesDir) + "/";
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0)
      return Error::make(std::string("entry ") + std::to_string(i) + ": " + zip_strerror(za.get()));
    std::string name = (st.valid & ZIP_STAT_NAME) ? st.name : "";
    if (name.empty() || name.back() == '/') continue;  // a directory
    std::string base(baseName(name));
    if (!isPackageName(base)) continue;
    std::string target = joinPath(packagesDir, base);
    if (!target.starts_with(guard) || target.size() == guard.size())
      return Error::make("unsafe path in zip: " + name);
    // Flattened, two entries of one name would overwrite each other (on Windows in any
    // letter case) while the history listed both.
    auto [first, fresh] = seen.emplace(lowerUnicode(base), name);
    if (!fresh) return Error::make("duplicate package name in zip: " + first->second + " and " + name);
    if (packages.size() == kMaxPackages)
      return Error::make("more than " + std::to_string(kMaxPackages) + " packages in the zip");
    if (st.valid & ZIP_STAT_SIZE) {
      unpackRoom left{budget.bytes - declared, budget.capped};
      if (st.size > left.bytes)
        return Error::make(name + ": " + std::to_string(st.size) + " bytes do not fit in the " + left.text());
      declared += st.size;
    }
    packages.push_back({static_cast<zip_uint64_t>(i), std::move(name), std::move(base), std::move(target)});
  }

  std::vector<std::string> names;
  unpackRoom left = budget;
  for (package& p : packages) {
    if (Error e = extractEntry(za.get(), p.index, p.name, p.target, left)) {
      (void)os::removeIfExists(p.target);
      return e;
    }
    names.push_back(std::move(p.base));
  }
  return names;
}

void TEST_setMaxPackageBytes(uint64_t n) { maxPackageBytes = n ? n : kMaxPackageBytes; }

std::pair<int64_t, std::string> fileSizeAndSHA(const std::string& path) {
  Result<store::File> f = store::openForReading(path);
  if (!f) return {0, ""};
  Result<store::Digest> d = store::hashOpenFile(f->fd(), path);
  if (!d) return {0, ""};
  return {d->size, d->sha256};
}

// ---- The request -----------------------------------------------------------------------

namespace {

constexpr char kServicingDirPrefix[] = "ostrevaine-svc-";
constexpr char kOwnerFile[] = "owner.pid";

// A run's temporary directory, removed with everything in it when the run ends.
class TempDir {
 public:
  static Result<std::unique_ptr<TempDir>> make(const std::string& parent) {
    Result<std::string> made = os::makeTempDir(parent, kServicingDirPrefix);
    if (!made) return made.error();
    auto dir = std::unique_ptr<TempDir>(new TempDir(std::move(*made)));
    // Whose it is: a start finds the folders of runs whose server has gone.
    if (Error e = writeFileAtomic(joinPath(dir->path(), kOwnerFile), std::to_string(currentProcessId()), 0600))
      return e;
    return dir;
  }
  ~TempDir() { (void)os::removeAll(path_); }  // a failure is ignored
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

// The bytes of the regular files beneath `dir`, links not followed.
uint64_t bytesBeneath(const std::string& dir) {
  uint64_t bytes = 0;
  Result<std::vector<os::DirEntry>> entries = os::listDir(dir);
  if (!entries) return 0;
  for (const os::DirEntry& e : *entries) {
    const std::string path = joinPath(dir, e.name);
    if (e.kind == os::Kind::Directory) {
      bytes += bytesBeneath(path);
    } else if (e.kind == os::Kind::Regular) {
      if (Result<os::Info> i = os::stat(path)) bytes += static_cast<uint64_t>(i->size);
    }
  }
  return bytes;
}

}  // namespace

void removeLeftoverServicingDirs() {
  const std::string tmp = tempDir();
  Result<std::vector<os::DirEntry>> entries = os::listDir(tmp);
  if (!entries) return;
  for (const os::DirEntry& entry : *entries) {
    if (!entry.name.starts_with(kServicingDirPrefix) || entry.kind != os::Kind::Directory) continue;
    const std::string dir = joinPath(tmp, entry.name);
    int owner = 0;
    if (Result<std::string> text = readFile(joinPath(dir, kOwnerFile))) owner = std::atoi(text->c_str());
    if (owner == currentProcessId() || processRunning(owner)) continue;  // another server's run in progress
    const uint64_t bytes = bytesBeneath(dir);
    if (Error e = os::removeAll(dir))
      logf("WARNING: servicing: cannot remove the folder {} a stopped run left: {}", dir, e.message());
    else
      logf("servicing: removed the folder {} a stopped run left ({} bytes)", dir, bytes);
  }
}

void Server::handleServiceImage(http::ResponseWriter& w, http::Request& r) {
  std::string id = r.pathValue("id");
  // The run rewrites the image in place for minutes: it holds off a store move, and
  // works on the one store it started with.
  std::shared_ptr<store::Store> st = getStore();
  std::optional<Result<store::Store::WriteGuard>> writing(st->BeginWrite());
  if (!*writing && writing->error().is(store::ErrStoreMoved)) {
    st = getStore();
    writing.emplace(st->BeginWrite());
  }
  if (!*writing) return writeErr(w, 500, writing->error().message());
  Result<std::string> image = st->ImageFilePath(id);
  if (!image) {
    if (image.error().is(store::ErrImageNotFound)) return writeErr(w, 404, "no such image");
    return writeErr(w, 500, image.error().message());
  }
  std::string description(trimSpace(r.query().get("description")));

  // An upload that cannot fit is refused before its body is read.
  std::string tmp = tempDir();
  if (Error e = checkUploadRoom(r, tmp))
    return writeErr(w, uploadErrStatus(e), "package upload failed: " + e.message());

  auto dir = TempDir::make(tmp);
  if (!dir) return writeErr(w, 500, dir.error().message());
  std::string zipPath = joinPath((*dir)->path(), "packages.zip");
  std::string packagesDir = joinPath((*dir)->path(), "packages");
  {
    Result<os::File> out = os::create(zipPath);
    if (!out) return writeErr(w, 500, out.error().message());
    Error e = copyBody(r.body(), *out);
    if (!e) e = out->close();
    if (e) return writeErr(w, uploadErrStatus(e), "package upload failed: " + e.message());
  }

  auto packages = extractPackages(zipPath, packagesDir);
  if (!packages) return writeErr(w, 400, "reading package zip: " + packages.error().message());
  if (packages->empty()) return writeErr(w, 400, "no .msu/.cab packages found in the upload");

  protocol::ServiceRecord rec{
      .Time = now(),
      .Description = description,
      .Packages = *packages,
      .By = "web console",
      .Result = "success",
  };
  // The run's record goes beside the image before the tool may change it, so that a
  // crash from here on is found at the next start and the image hashed again.
  if (Error e = st->BeginService(id, rec)) return writeErr(w, 500, "servicing not started: " + e.message());
  Error run = serviceWIM(*image, joinPath((*dir)->path(), "mount"), packagesDir);
  // Whatever the outcome, the entry describes the file as it now is: a failed run may
  // have committed part of its changes.
  auto [size, sha] = fileSizeAndSHA(*image);
  if (run) {
    rec.Result = "failure";
    rec.Message = run.message();
    (void)st->ApplyServiceResult(id, size, sha, rec);
    logf("servicing image {} failed: {}", id, run.message());
    return writeErr(w, 500, "servicing failed: " + run.message());
  }
  auto info = st->ApplyServiceResult(id, size, sha, rec);
  if (!info) return writeErr(w, 500, info.error().message());
  logf("image {} serviced with {} package(s), now version {}", id, packages->size(), info->Version);
  writeJSON(w, 200, *info);
}

}  // namespace tarrow::server
