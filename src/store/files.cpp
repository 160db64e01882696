#include "store/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <mutex>
#include <thread>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "util/fsutil.h"

namespace tarrow::store {

namespace {

// An incremental SHA-256.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const char* data, size_t n) {
    if (ok_ && n > 0) ok_ = EVP_DigestUpdate(ctx_, data, n) == 1;
  }
  // The digest as lowercase hexadecimal text.
  Result<std::string> hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_, md, &len) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      return Error::make(std::string("store: sha-256: ") + buf);
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out += digits[md[i] >> 4];
      out += digits[md[i] & 0xF];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
  bool ok_ = false;
};

std::unique_ptr<char[]> newBuffer() { return std::unique_ptr<char[]>(new char[kBufferSize]); }

// read(2) with EINTR retried: the count, 0 at the end, or the error.
Result<size_t> readSome(int fd, char* buf, size_t n, const std::string& path) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return osError("read", path, errno);
  }
}

// fsync, where a file system that cannot sync at all (EINVAL) is not an error.
Error syncFile(int fd, const std::string& path) {
  if (::fsync(fd) != 0 && errno != EINVAL) return osError("sync", path, errno);
  return {};
}

// Closes `f` now and reports the result: a deferred write error can show up here.
Error closeFile(File& f, const std::string& path) {
  if (::close(f.release()) != 0) return osError("close", path, errno);
  return {};
}

// Asks the kernel to start writing back what has been written so far, so that the
// final sync has little left to do. Only a hint: errors surface at that sync.
void startWriteback(int fd, int64_t from, int64_t len) {
#ifdef __linux__
  ::sync_file_range(fd, from, len, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd, (void)from, (void)len;
#endif
}

constexpr int64_t kWritebackStep = 16 << 20;
// Buffers in flight in one ingest: one filling, the next lent to the source, the others
// being written and hashed. Fewer leave the stages waiting on one another whenever the
// scheduler runs one of them late.
constexpr int kIngestBuffers = 8;
// Direct writes need buffers, lengths and offsets in whole blocks of the device.
constexpr size_t kDirectAlign = 4096;
#ifdef O_DIRECT
constexpr int kDirectFlag = O_DIRECT;
#else
constexpr int kDirectFlag = 0;  // no direct writes here: through the page cache
#endif

struct alignedFree {
  void operator()(char* p) const { std::free(p); }
};
using alignedBuffer = std::unique_ptr<char[], alignedFree>;

alignedBuffer newAlignedBuffer() {
  void* p = nullptr;
  if (::posix_memalign(&p, kDirectAlign, kBufferSize) != 0) throw std::bad_alloc();
  return alignedBuffer(static_cast<char*>(p));
}

// The file an upload is written into. Where the file system allows it, the bytes go
// from the buffer to the disk directly (O_DIRECT), without a copy into the page cache:
// on a large upload that copy costs as much CPU as decrypting or hashing it, and the
// file is synced before it is used anyway. Elsewhere, or for the unaligned end of the
// stream, it is written through the page cache with early writeback.
class ingestFile {
 public:
  ingestFile(int fd, const std::string& path, bool direct) : fd_(fd), path_(path), direct_(direct) {}

  Error write(const char* data, size_t n) {
    if (direct_) {
      size_t whole = n / kDirectAlign * kDirectAlign;
      if (whole > 0) {
        Error e = writeAt(data, whole);
        if (!e) {
          data += whole;
          n -= whole;
          written_ += static_cast<int64_t>(whole);
        } else if (written_ == 0) {  // the file system refuses direct writes after all
          buffered();
        } else {
          return e;
        }
      }
      if (n > 0) buffered();  // the end of the stream
    }
    if (n == 0) return {};
    if (Error e = writeAt(data, n)) return e;
    written_ += static_cast<int64_t>(n);
    if (written_ - flushedTo_ >= kWritebackStep) {
      startWriteback(fd_, flushedTo_, written_ - flushedTo_);
      flushedTo_ = written_;
    }
    return {};
  }

 private:
  // Writes all of `data` at the end of what has been written so far.
  Error writeAt(const char* data, size_t n) {
    for (size_t done = 0; done < n;) {
      ssize_t w = ::pwrite(fd_, data + done, n - done, written_ + static_cast<int64_t>(done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return osError("write", path_, w < 0 ? errno : EIO);
      done += static_cast<size_t>(w);
    }
    return {};
  }

  void buffered() {
    if (!direct_) return;
    direct_ = false;
    int fl = ::fcntl(fd_, F_GETFL);
    if (fl >= 0) ::fcntl(fd_, F_SETFL, fl & ~kDirectFlag);
  }

  int fd_;
  const std::string& path_;
  bool direct_;
  int64_t written_ = 0;
  int64_t flushedTo_ = 0;
};

// Streams `src` into the file while hashing it, as a pipeline over kIngestBuffers
// buffers: the calling thread fills one (the transport decrypts into it) while a
// writer thread writes and a hashing thread hashes the ones before it, so decryption,
// SHA-256 and the disk work side by side. The buffer after the one filling is lent to
// the source when it is free, so that a transport receiving on a thread of its own
// does not wait for this one between buffers. Every buffer but the last is filled whole.
class ingestPipeline {
 public:
  ingestPipeline(int fd, const std::string& path, bool direct) : file_(fd, path, direct) {
    for (auto& b : bufs_) b = newAlignedBuffer();
    try {
      writer_ = std::thread([this] { stage(written_, [this](const char* d, size_t n) { return file_.write(d, n); }); });
      hasher_ = std::thread([this] {
        stage(hashed_, [this](const char* d, size_t n) {
          sha_.update(d, n);
          return Error{};
        });
      });
    } catch (...) {
      stop();
      throw;
    }
  }
  ~ingestPipeline() { stop(); }

  Result<Digest> run(Reader& src) {
    // The source may be filling a lent buffer: take it back before the buffers go.
    struct Reclaim {
      Reader& src;
      ~Reclaim() { src.reclaim(); }
    } reclaim{src};
    Digest d;
    for (bool end = false; !end;) {
      char* buf;
      char* next = nullptr;
      {
        std::unique_lock lk(mu_);  // the buffer used kIngestBuffers ago must be done
        freed_.wait(lk, [&] { return err_ || slotFree(submitted_); });
        if (err_) return err_;
        buf = bufs_[submitted_ % kIngestBuffers].get();
        // The buffer after it, when it is free already, is lent to the source, which
        // may go on into it rather than wait for this thread to come back.
        if (slotFree(submitted_ + 1)) next = bufs_[(submitted_ + 1) % kIngestBuffers].get();
      }
      // Fill the buffer before handing it on: a network body arrives in small pieces,
      // and one large write and hash step costs far less than many small ones.
      Result<size_t> n = src.fillAhead(buf, kBufferSize, next);
      if (!n) return n.error();
      if (*n > kBufferSize) return Error::make("store: reader returned more bytes than asked for");
      const size_t filled = *n;
      end = filled < kBufferSize;
      if (filled == 0) break;
      {
        std::lock_guard lk(mu_);
        lengths_[submitted_ % kIngestBuffers] = filled;
        ++submitted_;
      }
      queued_.notify_all();
      d.size += static_cast<int64_t>(filled);
    }
    std::unique_lock lk(mu_);
    ended_ = true;
    queued_.notify_all();
    freed_.wait(lk, [&] { return err_ || (written_ == submitted_ && hashed_ == submitted_); });
    if (err_) return err_;
    Result<std::string> hex = sha_.hex();
    if (!hex) return hex.error();
    d.sha256 = std::move(*hex);
    return d;
  }

 private:
  // Ends the stage threads (those not done yet give up) and waits for them.
  void stop() {
    {
      std::lock_guard lk(mu_);
      ended_ = true;
      if (!err_) err_ = Error::make("store: ingest abandoned");
    }
    queued_.notify_all();
    if (writer_.joinable()) writer_.join();
    if (hasher_.joinable()) hasher_.join();
  }

  // Whether buffer k may be filled: both stages are done with the one before it in its
  // slot. REQUIRES: mu_ held.
  bool slotFree(int64_t k) const { return std::min(written_, hashed_) + kIngestBuffers > k; }

  // One stage's thread: takes the submitted buffers in order until the stream has
  // ended and all are done, or something failed.
  void stage(int64_t& done, const std::function<Error(const char*, size_t)>& work) {
    std::unique_lock lk(mu_);
    for (;;) {
      queued_.wait(lk, [&] { return err_ || done < submitted_ || ended_; });
      if (err_ || done == submitted_) return;
      const char* data = bufs_[done % kIngestBuffers].get();
      size_t n = lengths_[done % kIngestBuffers];
      lk.unlock();
      Error e = work(data, n);
      lk.lock();
      const bool failed = e && !err_;
      if (failed) err_ = e;
      ++done;
      // Woken after the lock is let go, a waiter does not block on it at once.
      lk.unlock();
      freed_.notify_all();
      if (failed) queued_.notify_all();  // the other stage gives up too
      lk.lock();
    }
  }

  ingestFile file_;  // used by the writer thread only
  Sha256 sha_;       // used by the hashing thread only, until run() has seen it finish
  alignedBuffer bufs_[kIngestBuffers];

  std::mutex mu_;
  std::condition_variable queued_;  // the stages wait for buffers (or the end)
  std::condition_variable freed_;   // run() waits for the stages
  // Guarded by mu_: buffers handed on, written and hashed so far (buffer k is
  // bufs_[k % kIngestBuffers]), their lengths, the end of the stream, the first error.
  int64_t submitted_ = 0, written_ = 0, hashed_ = 0;
  size_t lengths_[kIngestBuffers] = {};
  bool ended_ = false;
  Error err_;

  std::thread writer_, hasher_;
};

// Copies `in` to its end into `out` inside the kernel (no bytes through user space),
// where the platform and both file systems allow it. False, with nothing written, when
// they do not and the caller must copy through a buffer.
Result<bool> copyInKernel(int in, int out, const std::string& src, const std::string& dst) {
#ifdef __linux__
  bool started = false;
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) {
      started = true;
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (!started && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                     errno == EBADF || errno == EPERM))
      return false;
    return osError("copy " + src, dst, errno);
  }
#else
  (void)in, (void)out, (void)src, (void)dst;
  return false;
#endif
}

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return osError("remove", path, errno);
  return {};
}

}  // namespace

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

int File::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

std::string parentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<File> openForReading(const std::string& path) {
  // A link is never followed: a link put where a store file belongs (by a capture
  // client, say) would hand out whatever it points at. Without blocking, so that a
  // FIFO put there is refused rather than waited on.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    int errnum = errno;
    if (errnum == ELOOP) return Error::make("open " + path + ": a symbolic link, not a regular file");
    Error e = osError("open", path, errnum);
    return errnum == ENOENT ? Error::wrapped(e.message(), ErrNotExist) : e;
  }
  File f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return osError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error::make("open " + path + ": not a regular file");
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return osError("open", path, errno);
  return f;
}

Result<Digest> writeStreamed(Reader& src, const std::string& finalPath) {
  std::string part = finalPath + ".part";
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  bool direct = kDirectFlag != 0;
  File out(::open(part.c_str(), kFlags | kDirectFlag, 0666));
  if (!out.isOpen() && errno == EINVAL && direct) {  // a file system without direct I/O
    direct = false;
    out = File(::open(part.c_str(), kFlags, 0666));
  }
  if (!out.isOpen()) return osError("open", part, errno);

  Result<Digest> d = [&]() -> Result<Digest> {
    try {
      ingestPipeline pipe(out.fd(), part, direct);
      return pipe.run(src);
    } catch (const std::exception& e) {  // no thread or no memory for the buffers
      return Error::make(std::string("store: starting an ingest: ") + e.what());
    }
  }();
  Error err = d.error();
  // The bytes reach the disk before the file takes its final name, so the name never
  // stands for an incomplete file, whatever happens to the machine.
  if (!err) err = syncFile(out.fd(), part);
  if (Error c = closeFile(out, part); !err) err = c;
  if (!err && ::rename(part.c_str(), finalPath.c_str()) != 0)
    err = osError("rename " + part, finalPath, errno);
  if (err) {
    ::unlink(part.c_str());
    return err;
  }
  if (Error e = syncDir(parentDir(finalPath))) {
    ::unlink(finalPath.c_str());
    return e;
  }
  return d;
}

Result<Digest> hashOpenFile(int fd, const std::string& path) {
  std::unique_ptr<char[]> buf = newBuffer();
  Sha256 sha;
  Digest d;
  for (;;) {
    Result<size_t> n = readSome(fd, buf.get(), kBufferSize, path);
    if (!n) return n.error();
    if (*n == 0) break;
    sha.update(buf.get(), *n);
    d.size += static_cast<int64_t>(*n);
  }
  if (Error e = syncFile(fd, path)) return e;
  Result<std::string> hex = sha.hex();
  if (!hex) return hex.error();
  d.sha256 = std::move(*hex);
  return d;
}

Error copyFile(const std::string& src, const std::string& dst) {
  Result<File> in = openForReading(src);
  if (!in) return in.error();
  File out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.isOpen()) return osError("open", dst, errno);

  Result<bool> inKernel = copyInKernel(in->fd(), out.fd(), src, dst);
  Error err = inKernel.error();
  std::unique_ptr<char[]> buf = err || *inKernel ? nullptr : newBuffer();
  while (buf) {
    Result<size_t> n = readSome(in->fd(), buf.get(), kBufferSize, src);
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    if ((err = writeAll(out.fd(), std::string_view(buf.get(), *n), dst))) break;
  }
  if (!err) err = syncFile(out.fd(), dst);
  if (Error c = closeFile(out, dst); !err) err = c;
  if (err) ::unlink(dst.c_str());
  return err;  // the source closes with `in`; its error does not matter
}

Error moveFile(const std::string& src, const std::string& dst) {
  if (::rename(src.c_str(), dst.c_str()) != 0) {
    if (Error e = copyFile(src, dst)) return e;
    if (Error e = removeFile(src)) return e;
  }
  return syncDir(parentDir(dst));
}

}  // namespace tarrow::store
