// Names in the file system: what a path is, replacing one file by another, deleting,
// linking and copying, and file modes. On Windows a replace is MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH and works while the target is open
// (every File shares delete access); a delete of an open file succeeds, and the name
// goes when the system lets it (at once where the volume has POSIX delete semantics,
// else when the last handle closes). Names that differ only in letter case are the
// same file there.
//
// Errors name the operation and the file; a missing file or directory has the cause
// ErrNotExist.
//
// Thread-safety: the functions keep no state.
#pragma once

#include <cstdint>
#include <string>

#include "os/file.h"
#include "util/error.h"

namespace tarrow::os {

// What `path` is, not following a symbolic link as its last part (a link reports
// Kind::Link). A missing path gives an error whose cause is ErrNotExist.
Result<Info> stat(const std::string& path);

// Whether the path exists (as anything, a dangling link too).
bool exists(const std::string& path);

// Renames `from` to `to`, replacing a file `to` atomically: a reader sees the old file
// or the new one, never neither. Not durable by itself: sync the directory after it
// (syncDir, dir.h), which writeFileAtomic and the store's writers do.
Error replaceFile(const std::string& from, const std::string& to);

// Deletes a file (not a directory). A missing file gives an error whose cause is
// ErrNotExist; removeIfExists takes that as done.
Error removeFile(const std::string& path);
Error removeIfExists(const std::string& path);

// Gives the existing file `existing` the second name `link` (the same file).
Error hardLink(const std::string& existing, const std::string& link);

// Whether two paths name the same file or directory (a hard link, another spelling of
// the same path). Either missing gives an error whose cause is ErrNotExist.
Result<bool> sameFile(const std::string& a, const std::string& b);

// Copies `src`, read to its end, to `dst` (created or truncated with `mode`) and syncs
// the copy. On failure `dst` is removed; `src` is never changed. Inside the kernel where
// both file systems allow it, else through one buffer of `bufferSize` bytes.
Error copyFile(const std::string& src, const std::string& dst, Mode mode = 0666, size_t bufferSize = 1 << 20);

// Gives an existing file or directory exactly `mode` (see Mode).
Error setMode(const std::string& path, Mode mode);

// Whether only the owner (and on Windows SYSTEM and the Administrators group) may use
// the file or directory: no group or other bits here; an access list naming no one else
// on Windows.
Result<bool> isPrivate(const std::string& path);

}  // namespace tarrow::os
