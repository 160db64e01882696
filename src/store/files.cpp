#include "store/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "os/fs.h"
#include "store/sha256.h"
#include "util/fsutil.h"

namespace tarrow::store {

namespace {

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
// Buffers one ingest holds at most: one filling, the next lent to the source, the others
// being written and hashed. Fewer leave the stages waiting on one another whenever the
// scheduler runs one of them late.
constexpr size_t kIngestBuffers = 8;
#ifdef O_DIRECT
constexpr int kDirectFlag = O_DIRECT;
#else
constexpr int kDirectFlag = 0;  // no direct writes here: through the page cache
#endif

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
      size_t whole = n / kIngestAlign * kIngestAlign;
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

// Streams `src` into the file while hashing it, as a pipeline over buffers of the
// ingest pool: the calling thread fills one (the transport decrypts into it) while the
// pool's threads write and hash the ones before it, so decryption, SHA-256 and the disk
// work side by side. Each stage takes the buffers in order, one job at a time, and goes
// to the back of the pool's queue after each, so that uploads take turns. A buffer goes
// back to the pool once both stages are done with it.
//
// Buffers start small and double with each one the source fills whole, so that a slow
// upload holds little; the one after the one filling is lent to the source when the
// budget has room, so that a transport receiving on a thread of its own does not wait
// for this one between buffers. Every buffer but the last is filled whole, so that the
// direct writes stay in whole blocks.
class ingestPipeline {
 public:
  ingestPipeline(IngestPool& pool, int fd, const std::string& path, bool direct)
      : share_(pool), file_(fd, path, direct) {}
  ~ingestPipeline() {
    std::unique_lock lk(mu_);
    if (!err_) err_ = Error::make("store: ingest abandoned");  // the stages stop after the buffer at hand
    freed_.wait(lk, [&] { return !stages_[0].active && !stages_[1].active; });
    slots_.clear();  // the buffers go back while the share is there
  }

  Result<Digest> run(Reader& src) {
    const IngestLimits& limits = share_.pool().limits();
    IngestPool::Buffer buf, next;  // dropped after the source has given `next` back
    // The source may be filling a lent buffer: take it back before the buffers go.
    struct Reclaim {
      Reader& src;
      ~Reclaim() { src.reclaim(); }
    } reclaim{src};
    Digest d;
    size_t want = limits.smallest;
    for (bool end = false; !end;) {
      if (next) {
        buf = std::move(next);
      } else {
        Result<IngestPool::Buffer> b = takeBuffer(want);
        if (!b) return b.error();
        buf = std::move(*b);
      }
      if (room(2)) next = share_.takeSpare(want, buf.size());
      // Fill the buffer before handing it on: a network body arrives in small pieces,
      // and one large write and hash step costs far less than many small ones.
      Result<size_t> n = src.fillAhead(buf.data(), buf.size(), next ? next.data() : nullptr);
      if (!n) return n.error();
      if (*n > buf.size()) return Error::make("store: reader returned more bytes than asked for");
      end = *n < buf.size();
      if (*n == 0) break;
      d.size += static_cast<int64_t>(*n);
      if (!end) want = std::min(limits.largest, 2 * buf.size());
      submit(std::move(buf), *n);
    }
    std::unique_lock lk(mu_);
    freed_.wait(lk, [&] { return err_ || (stages_[0].done == submitted_ && stages_[1].done == submitted_); });
    if (err_) return err_;
    Result<std::string> hex = sha_.hex();
    if (!hex) return hex.error();
    d.sha256 = std::move(*hex);
    return d;
  }

 private:
  struct slot {
    IngestPool::Buffer buf;
    size_t len;
  };
  struct stage {
    int64_t done = 0;     // buffers this stage has finished
    bool active = false;  // a job of this stage is posted or running
  };
  enum { kWrite, kHash };

  // Whether this ingest may hold `more` buffers besides those in the stages.
  bool room(size_t more) {
    std::lock_guard lk(mu_);
    return slots_.size() + more <= kIngestBuffers;
  }

  // A buffer to fill: waits while this ingest holds all it may, or while the budget is
  // spent and this ingest still has buffers in the stages, which come back.
  Result<IngestPool::Buffer> takeBuffer(size_t want) {
    for (;;) {
      size_t held;
      {
        std::unique_lock lk(mu_);
        freed_.wait(lk, [&] { return err_ || slots_.size() < kIngestBuffers; });
        if (err_) return err_;
        held = slots_.size();
      }
      IngestPool::Buffer b = share_.take(want);
      if (b) return b;
      std::unique_lock lk(mu_);
      if (held == 0 && slots_.empty()) return Error::make("store: no memory for an ingest buffer");
      freed_.wait(lk, [&] { return err_ || slots_.size() < held; });
    }
  }

  // Hands a filled buffer to both stages.
  void submit(IngestPool::Buffer buf, size_t len) {
    bool start[2];
    {
      std::lock_guard lk(mu_);
      slots_.push_back({std::move(buf), len});
      ++submitted_;
      for (int k : {kWrite, kHash}) start[k] = !std::exchange(stages_[k].active, true);
    }
    for (int k : {kWrite, kHash})
      if (start[k]) post(k);
  }

  void post(int k) {
    try {
      share_.pool().post([this, k] { step(k); });
    } catch (const std::exception&) {  // no memory for the job: the ingest fails, and nothing waits for it
      std::lock_guard lk(mu_);
      if (!err_) err_ = Error::make("store: ingest abandoned: out of memory");
      stages_[k].active = false;
      freed_.notify_all();
    }
  }

  // One job of stage k: the next buffer in order. Once a stage has nothing left to do
  // (or something failed) it is no longer active, and from then on touches nothing of
  // this ingest, which may be gone.
  void step(int k) {
    std::unique_lock lk(mu_);
    stage& st = stages_[k];
    if (!err_ && st.done < submitted_) {
      const slot& s = slots_[static_cast<size_t>(st.done - base_)];
      lk.unlock();
      Error e = k == kWrite ? file_.write(s.buf.data(), s.len) : (sha_.update(s.buf.data(), s.len), Error{});
      lk.lock();
      if (e && !err_) err_ = e;
      ++st.done;
      // The buffers both stages are done with go back to the pool now.
      for (; base_ < std::min(stages_[0].done, stages_[1].done); ++base_) slots_.pop_front();
    }
    const bool more = !err_ && st.done < submitted_;
    if (!more) st.active = false;
    freed_.notify_all();  // with mu_ held: a waiter that finds this stage ended may free it
    lk.unlock();
    if (more) post(k);
  }

  IngestPool::Share share_;
  ingestFile file_;  // used by the write stage only
  Sha256 sha_;       // used by the hash stage only, until run() has seen it finish

  std::mutex mu_;
  std::condition_variable freed_;  // run() waits for the stages
  // Guarded by mu_: buffers handed on (buffer i is slots_[i - base_] until both stages
  // are done with it), the stages, the first error.
  std::deque<slot> slots_;
  int64_t base_ = 0, submitted_ = 0;
  stage stages_[2];
  Error err_;
};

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

Result<Digest> writeStreamed(Reader& src, const std::string& finalPath, IngestPool& pool) {
  return writeStreamed(src, finalPath, nullptr, pool);
}

Result<Digest> writeStreamed(Reader& src, const std::string& finalPath,
                             const std::function<Error(const Digest&)>& accept, IngestPool& pool) {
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
      ingestPipeline pipe(pool, out.fd(), part, direct);
      return pipe.run(src);
    } catch (const std::exception& e) {  // no memory
      return Error::make(std::string("store: starting an ingest: ") + e.what());
    }
  }();
  Error err = d.error();
  if (!err && accept) err = accept(*d);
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

Error moveFile(const std::string& src, const std::string& dst) {
  if (::rename(src.c_str(), dst.c_str()) != 0) {
    if (Error e = os::copyFile(src, dst)) return e;
    if (Error e = removeFile(src)) return e;
  }
  return syncDir(parentDir(dst));
}

}  // namespace tarrow::store
