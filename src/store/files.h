// The store's file helpers: an owned file descriptor, writing a stream into place
// while hashing it, and copying or moving a file. Images and driver packs both go
// through them.
//
// Every helper streams through a fixed amount of memory that does not grow with the
// size of a file: writeStreamed through the buffers of the ingest pool, shared with
// every other upload in progress, the others through one buffer of kBufferSize. A
// file these helpers put under its final name has been synced first, and the
// directory that holds it is synced after the rename.
//
// Thread-safety: no shared state but the ingest pool, which has its own. Two calls on
// the same paths must be kept apart by their callers (distinct ids do that).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "store/ingest.h"
#include "util/error.h"
#include "util/reader.h"

namespace tarrow::store {

// The size of the one buffer each of the other streaming helpers uses.
inline constexpr size_t kBufferSize = 1 << 20;

// An open file descriptor, closed when the File is dropped. Readable and seekable
// when it came from opening a regular file for reading.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(o.release()) {}
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }
  // Hands the descriptor over; the File no longer closes it.
  int release();

 private:
  int fd_ = -1;
};

// Opens a regular file for reading. A symbolic link as the last part of the path is
// not followed but refused, as is any other kind of file. A missing file gives an
// error whose cause is ErrNotExist.
Result<File> openForReading(const std::string& path);

// The length and SHA-256 (64 lowercase hexadecimal digits) of a run of bytes.
struct Digest {
  int64_t size = 0;
  std::string sha256;
};

// Writes `src`, read to its end, into "<finalPath>.part" (created or truncated,
// mode 0666 less the umask) while hashing and counting it in the same pass; syncs
// and closes the file, renames it to `finalPath` and syncs the directory. On any
// failure neither the ".part" file nor `finalPath` is left behind and the error is
// returned: the source's own error when the source failed. The buffers and the threads
// that hash and write come from `pool`.
Result<Digest> writeStreamed(Reader& src, const std::string& finalPath,
                             IngestPool& pool = IngestPool::shared());
// As above, and `accept` judges the digest before the file takes its final name: an
// error from it is returned and nothing is left behind, whatever happens to the machine.
Result<Digest> writeStreamed(Reader& src, const std::string& finalPath,
                             const std::function<Error(const Digest&)>& accept,
                             IngestPool& pool = IngestPool::shared());

// Reads `path` (open as `fd`) to its end, hashing and counting it, then syncs it so
// that the bytes counted are on disk. The file is not changed.
Result<Digest> hashOpenFile(int fd, const std::string& path);

// Moves `src` to `dst`: a rename, or, when that fails (another volume), os::copyFile
// followed by removing `src`. The directory of `dst` is synced. If removing `src`
// fails, the copy stays at `dst` and the error is returned.
Error moveFile(const std::string& src, const std::string& dst);

// The directory part of a path: "a/b/c" gives "a/b", "c" gives ".".
std::string parentDir(const std::string& path);

}  // namespace tarrow::store
