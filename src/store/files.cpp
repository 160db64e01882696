#include "store/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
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

// Writes the whole stream into the open `out` while hashing it.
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

// Hashes buffers on a thread of its own while the caller reads and writes the next
// one, so that an upload's decryption and its SHA-256 run side by side on two cores.
class BackgroundHasher {
 public:
  BackgroundHasher() : thread_([this] { run(); }) {}
  ~BackgroundHasher() {
    {
      std::lock_guard lk(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Hands over a buffer; it must stay untouched until wait() returns.
  void hash(const char* data, size_t n) {
    std::lock_guard lk(mu_);
    data_ = data;
    n_ = n;
    cv_.notify_all();
  }
  // Waits until the buffer handed over last has been hashed.
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return data_ == nullptr; });
  }
  Result<std::string> hex() {
    wait();
    return sha_.hex();
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return data_ != nullptr || quit_; });
      if (data_ == nullptr) return;
      const char* d = data_;
      size_t n = n_;
      lk.unlock();
      sha_.update(d, n);
      lk.lock();
      data_ = nullptr;
      cv_.notify_all();
    }
  }

  Sha256 sha_;  // used by the thread only, until hex()
  std::mutex mu_;
  std::condition_variable cv_;
  const char* data_ = nullptr;  // guarded by mu_
  size_t n_ = 0;                // guarded by mu_
  bool quit_ = false;           // guarded by mu_
  std::thread thread_;
};

Result<Digest> copyHashing(Reader& src, int out, const std::string& outPath) {
  // Two buffers: one is hashed while the other fills.
  std::unique_ptr<char[]> bufs[2] = {newBuffer(), newBuffer()};
  BackgroundHasher hasher;
  Digest d;
  int64_t flushedTo = 0;
  int cur = 0;
  for (bool end = false; !end; cur ^= 1) {
    char* buf = bufs[cur].get();
    // Fill the buffer before writing: a network body arrives in small pieces, and one
    // large write and hash step costs far less than many small ones.
    size_t filled = 0;
    while (filled < kBufferSize) {
      Result<size_t> n = src.read(buf + filled, kBufferSize - filled);
      if (!n) return n.error();
      if (*n == 0) {
        end = true;
        break;
      }
      if (*n > kBufferSize - filled) return Error::make("store: reader returned more bytes than asked for");
      filled += *n;
    }
    if (filled == 0) break;
    if (Error e = writeAll(out, std::string_view(buf, filled), outPath)) return e;
    hasher.wait();  // the other buffer is free again
    hasher.hash(buf, filled);
    d.size += static_cast<int64_t>(filled);
    if (d.size - flushedTo >= kWritebackStep) {
      startWriteback(out, flushedTo, d.size - flushedTo);
      flushedTo = d.size;
    }
  }
  Result<std::string> hex = hasher.hex();
  if (!hex) return hex.error();
  d.sha256 = std::move(*hex);
  return d;
}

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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int errnum = errno;
    Error e = osError("open", path, errnum);
    return errnum == ENOENT ? Error::wrapped(e.message(), ErrNotExist) : e;
  }
  return File(fd);
}

Result<Digest> writeStreamed(Reader& src, const std::string& finalPath) {
  std::string part = finalPath + ".part";
  File out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.isOpen()) return osError("open", part, errno);

  Result<Digest> d = copyHashing(src, out.fd(), part);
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
