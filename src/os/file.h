// An open file of the platform, and the ways to open one. Everything the server reads
// or writes goes through a File: binary always, 64-bit sizes and offsets, and on
// Windows opened with FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, so that a
// file being read (an image being downloaded) can still be replaced, renamed or
// deleted, as on POSIX. Paths are UTF-8 text; the Windows half hands them to the wide
// API with the long-path prefixes (\\?\, \\?\UNC\).
//
// Unbuffered writes (O_DIRECT here, FILE_FLAG_NO_BUFFERING on Windows) are asked for
// at creation and granted where the volume allows them; while a File is unbuffered,
// every write must start at a multiple of kDirectAlign, be a multiple of it long and
// come from a buffer aligned to it (AlignedBuffer). setBuffered() ends that for the
// unaligned end of a stream.
//
// Errors name the operation and the file: "open /data/x: Permission denied".
//
// Thread-safety: a File may be read and written at offsets from several threads at
// once (readAt/writeAt); the sequential read/write and the other members must not be
// used on one File by two threads at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tarrow::os {

// POSIX permission bits. Where the platform has no modes (Windows), a mode without any
// group or other bits (0600, 0700) makes the file or directory private: its access
// list holds only the owner, SYSTEM and the Administrators group. Any other mode gives
// the folder's inherited access.
using Mode = unsigned;

#ifdef _WIN32
using NativeHandle = void*;  // a HANDLE
inline const NativeHandle kNoHandle = nullptr;
#else
using NativeHandle = int;  // a file descriptor
inline constexpr NativeHandle kNoHandle = -1;
#endif

// The unit of unbuffered writes: a multiple of every sector size met in practice.
inline constexpr size_t kDirectAlign = 4096;

// A block of memory aligned to kDirectAlign, for unbuffered writes.
struct AlignedFree {
  void operator()(char* p) const;
};
using AlignedBuffer = std::unique_ptr<char[], AlignedFree>;
// `size` bytes aligned to kDirectAlign; throws std::bad_alloc when memory runs out.
AlignedBuffer newAlignedBuffer(size_t size);

// What identifies a file on its machine, whatever name it was reached by: the device
// and inode here, the volume serial number and file index on Windows.
struct FileId {
  uint64_t volume = 0;
  uint64_t index[2] = {0, 0};
  bool operator==(const FileId&) const = default;
};

enum class Kind { Regular, Directory, Link, Other };

// What the system says of a file.
struct Info {
  Kind kind = Kind::Other;
  int64_t size = 0;           // bytes, for a regular file
  int64_t allocated = 0;      // bytes the volume gives it (less than size for a sparse file)
  int64_t modifiedNanos = 0;  // last change of the contents, nanoseconds since 1970 UTC
  int64_t changedNanos = 0;   // last change of the contents or the metadata (a rename, a link)
  int64_t links = 1;          // the names the file has (hard links)
  Mode mode = 0;              // the permission bits (0600 or 0644 on Windows, as isPrivate says)
  FileId id;
};

class File {
 public:
  File() = default;
  // Takes over `h`, opened by `path` as the other arguments say.
  File(NativeHandle h, std::string path, bool append = false, bool unbuffered = false);
  ~File();
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool isOpen() const;
  // The path it was opened by, for messages.
  const std::string& path() const { return path_; }

  // Reads up to `n` bytes at the current position: the count, 0 at the end.
  Result<size_t> read(char* buf, size_t n);
  // Reads up to `n` bytes at `offset` without moving the position: the count, 0 at or
  // past the end.
  Result<size_t> readAt(char* buf, size_t n, int64_t offset) const;
  // Writes all of `data` at the current position (at the end for an append file),
  // finishing short writes. `written`, when given, receives the bytes written, also on
  // failure.
  Error write(std::string_view data, size_t* written = nullptr);
  // Writes all of `data` at `offset`.
  Error writeAt(std::string_view data, int64_t offset);

  // The length of the file now.
  Result<int64_t> size() const;
  // Cuts the file to `length` bytes, or extends it with zeros (a hole where the volume
  // allows).
  Error truncate(int64_t length);
  // Lets the file hold holes that take no space (NTFS needs telling; holes are the
  // default here).
  Error setSparse();
  // Puts the contents (and what is needed to read them back) on disk. A file system
  // that cannot sync at all (some network and FUSE ones) is not an error.
  Error sync();
  // As sync(), leaving out metadata that reading does not need (fdatasync here).
  Error syncData();
  // Asks the system to start writing back [from, from+length) now, so that a later
  // sync has little left to do. Only a hint: errors surface at the sync.
  void startWriteback(int64_t from, int64_t length);
  // Tells the system the file is about to be read from start to end, so that it reads
  // ahead generously. Only a hint (Windows has none for an open file: nothing to do there).
  void adviseSequential();
  // Gives the file exactly `mode` (see Mode).
  Error setMode(Mode mode);
  // The file's identity, for same-file checks.
  Result<FileId> id() const;
  // What the system says of the open file (its kind, size, times and identity).
  Result<Info> info() const;

  // An exclusive lock of the file against other open files of it, in this process or
  // another, held until this File closes. Advisory: it keeps out only those who ask for
  // it too (on Windows a lock of one byte far past any end, which blocks no read or
  // write). lock() waits for it; tryLock() answers false when another holds it.
  Error lock();
  Result<bool> tryLock();
  // Whether the file belongs to the account the process runs as (on Windows, to its
  // user or to the Administrators, who own what an elevated process creates).
  Result<bool> ownedByProcessUser() const;

  // Whether writes bypass the system's cache (see above).
  bool unbuffered() const { return unbuffered_; }
  // Writes from now on go through the cache, with no alignment rules.
  Error setBuffered();

  // Closes now and reports the result (a deferred write error can show up here).
  Error close();
  NativeHandle native() const { return h_; }

 private:
  NativeHandle h_ = kNoHandle;
  std::string path_;
  bool append_ = false;
  bool unbuffered_ = false;
  // Windows: the position of read() and write(), kept here because every call there
  // names its offset (the handle's own pointer is not safe beside readAt).
  int64_t pos_ = 0;
};

// Opens an existing file for reading. With `regularOnly`, anything but a regular file
// is refused, and a symbolic link as the last part of the path is not followed but
// refused ("open <path>: a symbolic link, not a regular file"). A missing file gives an
// error whose cause is ErrNotExist.
Result<File> openRead(const std::string& path, bool regularOnly = false);

// Opens an existing file for reading and writing; with `append`, every write goes to
// the end. A missing file gives an error whose cause is ErrNotExist.
Result<File> openReadWrite(const std::string& path, bool append = false);

enum class CreateMode {
  Truncate,   // created, or emptied when it exists
  Exclusive,  // created; an existing file is an error whose cause is ErrExist
  Keep,       // created, or opened as it is
};

struct CreateOptions {
  Mode mode = 0666;  // for a new file, less the umask here
  CreateMode how = CreateMode::Truncate;
  bool read = false;        // also open for reading
  bool append = false;      // every write goes to the end
  bool unbuffered = false;  // ask for unbuffered writes (see File)
};

// Creates (or opens, as `how` says) a file for writing.
Result<File> create(const std::string& path, const CreateOptions& options = {});

// Descriptors opened outside the layer, by callers not yet moved onto File: closing
// one, and writing all of `data` to one (short writes finished, interruptions retried).
int closeDescriptor(int fd);
Error writeDescriptor(int fd, std::string_view data, const std::string& path, size_t* written);
// The length now of the file open as `fd`; errors name `path`.
Result<int64_t> descriptorSize(int fd, const std::string& path);

}  // namespace tarrow::os
