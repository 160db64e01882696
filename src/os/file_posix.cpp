/*
 * Implements File and the open functions on POSIX descriptors. Each member is a thin call on h_
 * that retries EINTR where a call can be interrupted and turns a failure into an error naming the
 * operation and path_. openRead, openReadWrite and create build a File from a fresh descriptor
 * opened with O_CLOEXEC. create first tries O_DIRECT when unbuffered writes are asked for. The
 * sequential read and write use the descriptor's own position, so pos_ plays no part here, and
 * write shares writeDescriptor with callers holding raw descriptors.
 */
#include "os/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <utility>

#include "os/error.h"
#include "os/internal_posix.h"

namespace tarrow::os {

// Memory from posix_memalign is released with plain free.
void AlignedFree::operator()(char* p) const { std::free(p); }

AlignedBuffer newAlignedBuffer(size_t size) {
  void* p = nullptr;
  // posix_memalign reports failure by its return value, not errno; any nonzero result becomes
  // bad_alloc.
  if (::posix_memalign(&p, kDirectAlign, size) != 0) throw std::bad_alloc();
  return AlignedBuffer(static_cast<char*>(p));
}

File::File(NativeHandle h, std::string path, bool append, bool unbuffered)
    : h_(h), path_(std::move(path)), append_(append), unbuffered_(unbuffered) {}

File::~File() {
  // A moved-from or closed File holds kNoHandle (-1), so only a live descriptor is closed.
  if (h_ >= 0) ::close(h_);
}

File::File(File&& o) noexcept
    : h_(std::exchange(o.h_, kNoHandle)), path_(std::move(o.path_)), append_(o.append_), unbuffered_(o.unbuffered_) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    // Closes the descriptor this File owned before taking over o's; the self-check keeps a
    // self-move from closing its own descriptor.
    if (h_ >= 0) ::close(h_);
    h_ = std::exchange(o.h_, kNoHandle);
    path_ = std::move(o.path_);
    append_ = o.append_;
    unbuffered_ = o.unbuffered_;
  }
  return *this;
}

bool File::isOpen() const { return h_ >= 0; }

Result<size_t> File::read(char* buf, size_t n) {
  for (;;) {
    // A read cut short by a signal (EINTR) is retried; any other failure ends it. A short count is
    // returned as it is, not topped up.
    ssize_t r = ::read(h_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return lastError("read", path_);
  }
}

Result<size_t> File::readAt(char* buf, size_t n, int64_t offset) const {
  for (;;) {
    // pread takes its own offset and leaves the shared position alone, which is what lets several
    // threads call readAt at once.
    ssize_t r = ::pread(h_, buf, n, offset);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return lastError("read", path_);
  }
}

Error File::write(std::string_view data, size_t* written) {
  return writeDescriptor(h_, data, path_, written);
}

Error File::writeAt(std::string_view data, int64_t offset) {
  for (size_t done = 0; done < data.size();) {
    ssize_t w = ::pwrite(h_, data.data() + done, data.size() - done, offset + static_cast<int64_t>(done));
    // EINTR retries at the same offset. A zero-byte pwrite with bytes left would loop for ever, so
    // it is reported as EIO. For example, 10000 bytes at offset 4096 taken as 8192 then 1808 issue
    // the second call at offset 12288.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return systemError("write", path_, w < 0 ? errno : EIO);
    done += static_cast<size_t>(w);
  }
  return {};
}

Result<int64_t> File::size() const {
  struct stat st;
  if (::fstat(h_, &st) != 0) return lastError("stat", path_);
  return static_cast<int64_t>(st.st_size);
}

Error File::truncate(int64_t length) {
  if (::ftruncate(h_, length) != 0) return lastError("truncate", path_);
  return {};
}

// Holes need no enabling on POSIX file systems, so there is nothing to do.
Error File::setSparse() { return {}; }

Error File::syncData() {
  // EINVAL means this file cannot be synced at all and is taken as success; any other failure is
  // reported.
  if (::fdatasync(h_) != 0 && errno != EINVAL) return lastError("sync", path_);
  return {};
}

Error File::sync() {
  if (::fsync(h_) != 0 && errno != EINVAL) return lastError("sync", path_);
  return {};
}

// On Linux, SYNC_FILE_RANGE_WRITE starts writeback of the range without waiting. The result is
// ignored because the call is only a hint.
void File::startWriteback(int64_t from, int64_t length) {
#ifdef __linux__
  ::sync_file_range(h_, from, length, SYNC_FILE_RANGE_WRITE);
#else
  (void)from, (void)length;
#endif
}

Error File::setMode(Mode mode) {
  if (::fchmod(h_, static_cast<mode_t>(mode)) != 0) return lastError("chmod", path_);
  return {};
}

Result<FileId> File::id() const {
  Result<Info> i = info();
  if (!i) return i.error();
  return i->id;
}

Result<Info> File::info() const {
  struct stat st;
  if (::fstat(h_, &st) != 0) return lastError("stat", path_);
  return internal::infoOf(st);
}

Error File::lock() {
  // flock waits until the lock is free; a wait broken by a signal (EINTR) is started again.
  while (::flock(h_, LOCK_EX) != 0)
    if (errno != EINTR) return lastError("lock", path_);
  return {};
}

Result<bool> File::tryLock() {
  if (::flock(h_, LOCK_EX | LOCK_NB) == 0) return true;
  // With LOCK_NB, EWOULDBLOCK is how flock reports that another open file holds the lock; only
  // that case is a plain false.
  if (errno == EWOULDBLOCK) return false;
  return lastError("lock", path_);
}

Result<bool> File::ownedByProcessUser() const {
  struct stat st;
  if (::fstat(h_, &st) != 0) return lastError("stat", path_);
  // Compares with the effective user id, the one permission checks use.
  return st.st_uid == ::geteuid();
}

Error File::setBuffered() {
  // A File that is already buffered has nothing to change.
  if (!unbuffered_) return {};
#ifdef O_DIRECT
  int fl = ::fcntl(h_, F_GETFL);
  // O_DIRECT is cleared from the open file's status flags in place, keeping the same descriptor
  // and position. A failure of either fcntl is reported as an open error.
  if (fl < 0 || ::fcntl(h_, F_SETFL, fl & ~O_DIRECT) != 0) return lastError("open", path_);
#endif
  unbuffered_ = false;
  return {};
}

Error File::close() {
  // h_ is set to kNoHandle before the result is known, so the destructor never closes it a second
  // time, even after a failed close.
  if (::close(std::exchange(h_, kNoHandle)) != 0) return lastError("close", path_);
  return {};
}

Result<File> openRead(const std::string& path, bool regularOnly) {
  // Without following a last link, and without blocking, so that a FIFO put where a
  // file belongs is refused rather than waited on.
  const int flags = O_RDONLY | O_CLOEXEC | (regularOnly ? O_NOFOLLOW | O_NONBLOCK : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    // With O_NOFOLLOW, a symbolic link as the last part makes open fail with ELOOP, which gets the
    // message the header gives. Without regularOnly, ELOOP is an ordinary error.
    if (errno == ELOOP && regularOnly) return Error::make("open " + path + ": a symbolic link, not a regular file");
    return lastError("open", path);
  }
  // The descriptor is wrapped at once so that every early return below closes it.
  File f(fd, path);
  if (regularOnly) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return lastError("stat", path);
    // Directories, devices, sockets and FIFOs are all refused here; a FIFO gets this far without
    // blocking because of O_NONBLOCK.
    if (!S_ISREG(st.st_mode)) return Error::make("open " + path + ": not a regular file");
    int fl = ::fcntl(fd, F_GETFL);
    // O_NONBLOCK is cleared again once the file is known to be regular, so later reads wait as on
    // any open file.
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return lastError("open", path);
  }
  return f;
}

Result<File> openReadWrite(const std::string& path, bool append) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (append ? O_APPEND : 0));
  if (fd < 0) return lastError("open", path);
  return File(fd, path, append);
}

Result<File> create(const std::string& path, const CreateOptions& o) {
  // O_RDWR is used only when reading is asked for too. O_CREAT is always set, and `how` adds
  // O_TRUNC (Truncate), O_EXCL (Exclusive) or nothing (Keep).
  int flags = (o.read ? O_RDWR : O_WRONLY) | O_CREAT | O_CLOEXEC | (o.append ? O_APPEND : 0);
  if (o.how == CreateMode::Truncate) flags |= O_TRUNC;
  if (o.how == CreateMode::Exclusive) flags |= O_EXCL;
  bool direct = false;
#ifdef O_DIRECT
  direct = o.unbuffered;
#endif
  int fd = -1;
#ifdef O_DIRECT
  if (direct) {
    fd = ::open(path.c_str(), flags | O_DIRECT, static_cast<mode_t>(o.mode));
    // Any failure other than EINVAL keeps direct true and fd negative, so it is reported below
    // without a second open.
    if (fd < 0 && errno == EINVAL) direct = false;  // a file system without direct I/O
  }
#endif
  if (!direct) fd = ::open(path.c_str(), flags, static_cast<mode_t>(o.mode));
  if (fd < 0) return lastError("open", path);
  // The File is unbuffered only when the O_DIRECT open succeeded.
  return File(fd, path, o.append, direct);
}

void File::adviseSequential() {
#ifdef POSIX_FADV_SEQUENTIAL
  (void)::posix_fadvise(h_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

int closeDescriptor(int fd) { return ::close(fd); }

Result<int64_t> descriptorSize(int fd, const std::string& path) {
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) return lastError("stat", path);
  return static_cast<int64_t>(st.st_size);
}

// Loops until every byte is written, retrying EINTR. On failure `written` still receives the bytes
// that made it, and the error carries the failing errno.
Error writeDescriptor(int fd, std::string_view data, const std::string& path, size_t* written) {
  size_t done = 0;
  Error err;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = lastError("write", path);
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written) *written = done;
  return err;
}

}  // namespace tarrow::os
