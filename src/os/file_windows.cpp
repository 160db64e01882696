/*
 * Implements File and the open functions on Win32 handles. Every read and write, sequential or
 * not, is one synchronous ReadFile or WriteFile at an explicit OVERLAPPED offset, done through
 * readAtRaw and writeAtRaw. As a result, read and write keep their own position in pos_ and never
 * move the handle's pointer. openWith turns the UTF-8 path into a long wide path and opens it with
 * every sharing flag. The open functions differ only in access, disposition and flags, and create
 * may first try FILE_FLAG_NO_BUFFERING and attach a private access list.
 */
#include "os/file.h"

#include <io.h>
#include <malloc.h>

#include <cerrno>
#include <optional>

#include <new>
#include <utility>

#include <aclapi.h>

#include "os/error.h"
#include "os/windows_internal.h"

#ifndef FSCTL_SET_SPARSE
#include <winioctl.h>
#endif

namespace tarrow::os {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// One ReadFile or WriteFile at `offset` (the handle is synchronous: the call returns
// when done). An OVERLAPPED offset of all ones writes at the end of the file.
OVERLAPPED at(uint64_t offset) {
  // Splits the 64-bit offset into the two 32-bit halves OVERLAPPED takes; for example, offset 2^32
  // + 16 gives OffsetHigh 1 and Offset 16.
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

// Passed to at(), this sets both halves to all ones, the end-of-file offset.
constexpr uint64_t kAtEnd = ~uint64_t(0);

Result<size_t> readAtRaw(HANDLE h, char* buf, size_t n, uint64_t offset, const std::string& path) {
  // ReadFile takes a 32-bit count, so one call asks for at most 1 GiB. A larger n gets a short
  // count, which the caller reads past as with any short read.
  DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
  DWORD got = 0;
  OVERLAPPED o = at(offset);
  if (!ReadFile(h, buf, want, &got, &o)) {
    DWORD code = GetLastError();
    // A synchronous ReadFile at or past the end can fail with ERROR_HANDLE_EOF instead of
    // returning no bytes; that case becomes a count of 0.
    if (code == ERROR_HANDLE_EOF) return size_t(0);
    return systemError("read", path, code);
  }
  return static_cast<size_t>(got);
}

// Writes all of `data` at `offset` (kAtEnd: at the end, each piece after the last).
Error writeAtRaw(HANDLE h, std::string_view data, uint64_t offset, const std::string& path, size_t* written) {
  size_t done = 0;
  Error err;
  while (done < data.size()) {
    size_t left = data.size() - done;
    // Each WriteFile takes at most 1 GiB, so 2.5 GiB goes as 1 GiB, 1 GiB and 0.5 GiB.
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD n = 0;
    // At the end, every piece uses kAtEnd again, so each lands after the one before. Otherwise the
    // offset advances by the bytes already done.
    OVERLAPPED o = at(offset == kAtEnd ? kAtEnd : offset + done);
    if (!WriteFile(h, data.data() + done, chunk, &n, &o)) {
      err = lastError("write", path);
      break;
    }
    // A success that wrote nothing would never make progress, so it is turned into
    // ERROR_WRITE_FAULT.
    if (n == 0) {
      err = systemError("write", path, ERROR_WRITE_FAULT);
      break;
    }
    done += n;
  }
  if (written) *written = done;
  return err;
}

// Whether the volume holding `wide` has sectors that kDirectAlign is a multiple of, so
// that unbuffered writes in kDirectAlign units are allowed there.
bool sectorsFit(const std::wstring& wide) {
  wchar_t root[MAX_PATH + 1];
  // GetDiskFreeSpaceW wants the volume's root, found first. A failure of either call counts as not
  // fitting, so create falls back to a cached open.
  if (!GetVolumePathNameW(wide.c_str(), root, MAX_PATH)) return false;
  DWORD spc = 0, bps = 0, freeClusters = 0, clusters = 0;
  if (!GetDiskFreeSpaceW(root, &spc, &bps, &freeClusters, &clusters)) return false;
  // For example, 512- and 4096-byte sectors fit (4096 % 512 == 0), while 8192-byte sectors do not.
  return bps > 0 && kDirectAlign % bps == 0;
}

Result<File> openWith(const std::string& path, DWORD access, DWORD disposition, DWORD flags, bool append,
                      SECURITY_ATTRIBUTES* sa = nullptr) {
  Result<std::wstring> wide = win::longPath(path, "open");
  if (!wide) return wide.error();
  // No caller in this file passes FILE_FLAG_OVERLAPPED, so the handle is synchronous, as readAtRaw
  // and writeAtRaw rely on.
  HANDLE h = CreateFileW(wide->c_str(), access, kShareAll, sa, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open", path);
  // The File is unbuffered exactly when the handle was opened with FILE_FLAG_NO_BUFFERING.
  return File(h, path, append, (flags & FILE_FLAG_NO_BUFFERING) != 0);
}

}  // namespace

// Memory from _aligned_malloc must go back through _aligned_free, not free.
void AlignedFree::operator()(char* p) const { _aligned_free(p); }

AlignedBuffer newAlignedBuffer(size_t size) {
  void* p = _aligned_malloc(size, kDirectAlign);
  if (!p) throw std::bad_alloc();
  return AlignedBuffer(static_cast<char*>(p));
}

File::File(NativeHandle h, std::string path, bool append, bool unbuffered)
    : h_(h), path_(std::move(path)), append_(append), unbuffered_(unbuffered) {}

File::~File() {
  // kNoHandle is nullptr here; openWith and setBuffered never store INVALID_HANDLE_VALUE.
  if (h_) CloseHandle(h_);
}

// pos_ moves along with the handle, because sequential calls resume from it.
File::File(File&& o) noexcept
    : h_(std::exchange(o.h_, kNoHandle)),
      path_(std::move(o.path_)),
      append_(o.append_),
      unbuffered_(o.unbuffered_),
      pos_(o.pos_) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    // Closes the handle this File owned before taking over o's; the self-check keeps a self-move
    // from closing its own handle.
    if (h_) CloseHandle(h_);
    h_ = std::exchange(o.h_, kNoHandle);
    path_ = std::move(o.path_);
    append_ = o.append_;
    unbuffered_ = o.unbuffered_;
    pos_ = o.pos_;
  }
  return *this;
}

bool File::isOpen() const { return h_ != kNoHandle; }

Result<size_t> File::read(char* buf, size_t n) {
  // Reads at pos_ and advances it by the count; a failed read leaves the position unchanged.
  Result<size_t> r = readAtRaw(h_, buf, n, static_cast<uint64_t>(pos_), path_);
  if (r) pos_ += static_cast<int64_t>(*r);
  return r;
}

Result<size_t> File::readAt(char* buf, size_t n, int64_t offset) const {
  return readAtRaw(h_, buf, n, static_cast<uint64_t>(offset), path_);
}

Error File::write(std::string_view data, size_t* written) {
  size_t n = 0;
  // An append file writes at the end and leaves pos_ alone. Otherwise pos_ advances by the bytes
  // written, even when the write failed part way.
  Error e = writeAtRaw(h_, data, append_ ? kAtEnd : static_cast<uint64_t>(pos_), path_, &n);
  if (!append_) pos_ += static_cast<int64_t>(n);
  if (written) *written = n;
  return e;
}

Error File::writeAt(std::string_view data, int64_t offset) {
  return writeAtRaw(h_, data, static_cast<uint64_t>(offset), path_, nullptr);
}

Result<int64_t> File::size() const {
  LARGE_INTEGER s;
  if (!GetFileSizeEx(h_, &s)) return lastError("stat", path_);
  return static_cast<int64_t>(s.QuadPart);
}

Error File::truncate(int64_t length) {
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = length;
  // Setting the end of file serves for both cutting and extending.
  if (!SetFileInformationByHandle(h_, FileEndOfFileInfo, &eof, sizeof eof)) return lastError("truncate", path_);
  return {};
}

Error File::setSparse() {
  DWORD n = 0;
  if (DeviceIoControl(h_, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &n, nullptr)) return {};
  DWORD code = GetLastError();
  // A volume without sparse files (FAT, some shares) just stores the zeros.
  if (code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED) return {};
  return systemError("sparse", path_, code);
}

Error File::sync() {
  if (FlushFileBuffers(h_)) return {};
  DWORD code = GetLastError();
  if (code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED) return {};  // nothing to flush there
  if (code == ERROR_ACCESS_DENIED) {
    // Opened for reading: flushing needs write access, through a second handle.
    HANDLE w = ReOpenFile(h_, GENERIC_WRITE, kShareAll, 0);
    if (w != INVALID_HANDLE_VALUE) {
      BOOL ok = FlushFileBuffers(w);
      // If the second handle cannot be opened, the original ERROR_ACCESS_DENIED is reported; if
      // its flush fails, that flush's error is reported instead.
      code = ok ? ERROR_SUCCESS : GetLastError();
      CloseHandle(w);
      if (ok) return {};
    }
  }
  return systemError("sync", path_, code);
}

// Windows has no data-only flush, so this is a full sync.
Error File::syncData() { return sync(); }

// The cache manager writes back on its own; there is no range hint to give.
void File::startWriteback(int64_t, int64_t) {}

Error File::setMode(Mode mode) {
  Result<std::wstring> wide = win::longPath(path_, "chmod");
  if (!wide) return wide.error();
  // The mode is applied through the path the File was opened by, in its long wide form.
  return win::applyMode(path_, *wide, mode, false);
}

Result<FileId> File::id() const {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h_, &info)) return lastError("stat", path_);
  FileId id;
  id.volume = info.dwVolumeSerialNumber;
  // The two 32-bit halves of the file index join into index[0], and index[1] stays 0. For example,
  // high 1 and low 5 give 2^32 + 5.
  id.index[0] = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return id;
}

// Every handle the layer opens has READ_CONTROL (part of GENERIC_READ and GENERIC_WRITE).
Result<Info> File::info() const { return win::infoOf(h_, path_, true); }

namespace {

// The byte the lock covers: far past the end of any file, so that it blocks no I/O.
OVERLAPPED lockRange() { return at(uint64_t(1) << 62); }

}  // namespace

Error File::lock() {
  OVERLAPPED o = lockRange();
  // Without LOCKFILE_FAIL_IMMEDIATELY the call waits until the one byte (low length 1, high 0) is
  // free.
  if (!LockFileEx(h_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &o)) return lastError("lock", path_);
  return {};
}

Result<bool> File::tryLock() {
  OVERLAPPED o = lockRange();
  if (LockFileEx(h_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &o)) return true;
  DWORD code = GetLastError();
  // Both codes are taken as another holder having the lock; any other failure is an error.
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return false;
  return systemError("lock", path_, code);
}

Result<bool> File::ownedByProcessUser() const {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // Only the owner is asked for. `owner` points into `sd`, so `sd` is freed only after the check.
  DWORD rc = GetSecurityInfo(h_, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return systemError("stat", path_, rc);
  // A missing owner answers false; otherwise win::isOwnerSystemOrAdmins decides.
  const bool mine = owner && win::isOwnerSystemOrAdmins(owner);
  LocalFree(sd);
  return mine;
}

Error File::setBuffered() {
  if (!unbuffered_) return {};
  // The flag belongs to the handle: a second handle without it takes over.
  HANDLE h = ReOpenFile(h_, GENERIC_READ | GENERIC_WRITE, kShareAll, 0);
  // A handle with write access only may not be reopened with read access, so write alone is tried
  // second.
  if (h == INVALID_HANDLE_VALUE) h = ReOpenFile(h_, GENERIC_WRITE, kShareAll, 0);
  if (h == INVALID_HANDLE_VALUE) return lastError("open", path_);
  // The new handle replaces the old one, which is closed; pos_ stays valid because positions live
  // here, not in the handle.
  CloseHandle(std::exchange(h_, h));
  unbuffered_ = false;
  return {};
}

Error File::close() {
  // h_ is cleared before the result is known, so the destructor never closes the handle twice.
  if (!CloseHandle(std::exchange(h_, kNoHandle))) return lastError("close", path_);
  return {};
}

Result<File> openRead(const std::string& path, bool regularOnly) {
  // A last link is opened as itself, so that it can be refused.
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (regularOnly ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  // OPEN_EXISTING makes a missing file fail instead of being created.
  Result<File> f = openWith(path, GENERIC_READ, OPEN_EXISTING, flags, false);
  if (!f || !regularOnly) return f;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(f->native(), &info)) return lastError("stat", path);
  // With FILE_FLAG_OPEN_REPARSE_POINT the handle is the reparse point itself, so any reparse point
  // is refused here, not only symbolic links.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return Error::make("open " + path + ": a symbolic link, not a regular file");
  // GetFileType separates disk files from pipes and character devices, which carry no directory
  // flag.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(f->native()) != FILE_TYPE_DISK)
    return Error::make("open " + path + ": not a regular file");
  return f;
}

Result<File> openReadWrite(const std::string& path, bool append) {
  return openWith(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, append);
}

Result<File> create(const std::string& path, const CreateOptions& o) {
  // Truncate maps to CREATE_ALWAYS, Exclusive to CREATE_NEW (fails on an existing file), and Keep
  // to OPEN_ALWAYS.
  const DWORD disposition = o.how == CreateMode::Truncate    ? CREATE_ALWAYS
                            : o.how == CreateMode::Exclusive ? CREATE_NEW
                                                             : OPEN_ALWAYS;
  const DWORD access = GENERIC_WRITE | (o.read ? GENERIC_READ : 0);
  std::optional<win::PrivateAcl> acl;
  // sa points into acl, so acl must outlive both opens below.
  if (win::isPrivateMode(o.mode)) {
    Result<win::PrivateAcl> a = win::PrivateAcl::make(false);
    if (!a) return a.error();
    acl.emplace(std::move(*a));
  }
  SECURITY_ATTRIBUTES* sa = acl ? acl->attributes() : nullptr;
  if (o.unbuffered) {
    Result<std::wstring> wide = win::longPath(path, "open");
    if (!wide) return wide.error();
    // Unbuffered opens are tried only where kDirectAlign is a multiple of the sector size.
    if (sectorsFit(*wide)) {
      Result<File> f = openWith(path, access, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_NO_BUFFERING, o.append, sa);
      if (f) return f;  // else through the cache: the error, if any, comes again below
    }
  }
  return openWith(path, access, disposition, FILE_ATTRIBUTE_NORMAL, o.append, sa);
}

void File::adviseSequential() {}

int closeDescriptor(int fd) { return ::_close(fd); }

Result<int64_t> descriptorSize(int fd, const std::string& path) {
  // The handle's own size: the C library's 32-bit stat would cut a large image's.
  const intptr_t h = ::_get_osfhandle(fd);
  // _get_osfhandle gives -1 for a descriptor that is not open, which is mapped to
  // ERROR_INVALID_HANDLE.
  if (h == -1) return systemError("stat", path, ERROR_INVALID_HANDLE);
  LARGE_INTEGER size;
  if (!GetFileSizeEx(reinterpret_cast<HANDLE>(h), &size)) return lastError("stat", path);
  return static_cast<int64_t>(size.QuadPart);
}

Error writeDescriptor(int fd, std::string_view data, const std::string& path, size_t* written) {
  size_t done = 0;
  Error err;
  while (done < data.size()) {
    size_t left = data.size() - done;
    // _write takes an unsigned count, so one call writes at most 1 GiB. The CRT reports failure
    // through errno, hence osError, and a zero return also ends the loop.
    int n = ::_write(fd, data.data() + done, static_cast<unsigned>(left > (1u << 30) ? (1u << 30) : left));
    if (n <= 0) {
      err = osError("write", path, errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written) *written = done;
  return err;
}

}  // namespace tarrow::os
