// Directories: creating them with their parents, listing, removing a tree, and syncing
// a directory's entries after a rename or a creation in it (a no-op on Windows, where
// FlushFileBuffers of the file itself is what makes it durable).
//
// Errors name the operation and the directory; a missing one has the cause ErrNotExist.
//
// Thread-safety: the functions keep no state.
#pragma once

#include <string>
#include <vector>

#include "os/file.h"
#include "os/fs.h"
#include "util/error.h"

namespace tarrow::os {

// Creates `path` and its missing parents, each with `mode` (less the umask here; on
// Windows a private mode makes the last one private, see Mode). An existing directory
// is fine; an existing non-directory on the way is an error.
Error makeDirs(const std::string& path, Mode mode = 0755);

// Creates one directory whose parent exists. An existing one is an error whose cause
// is ErrExist.
Error makeDir(const std::string& path, Mode mode = 0755);

// Creates a new directory "<parent>/<prefix><random letters>" that did not exist
// before, with `mode` (private by default, as mkdtemp makes it), and gives its path.
Result<std::string> makeTempDir(const std::string& parent, const std::string& prefix, Mode mode = 0700);

struct DirEntry {
  std::string name;  // the last part only, never "." or ".."
  Kind kind = Kind::Other;  // as stat() says, links not followed
};

// The entries of a directory, in no particular order.
Result<std::vector<DirEntry>> listDir(const std::string& path);

// Removes an empty directory. A missing one gives an error whose cause is ErrNotExist.
Error removeDir(const std::string& path);

// Removes `path` and everything beneath it; links are removed, never followed. A
// missing path is not an error.
Error removeAll(const std::string& path);

// Flushes a directory's entries to disk. A file system that cannot sync a directory
// (some network and FUSE ones) is not an error; on Windows there is nothing to do.
Error syncDir(const std::string& path);

// `path` made absolute against the working directory (the current drive's on Windows)
// and cleaned.
Result<std::string> absolutePath(const std::string& path);

// The system's temporary directory ("/tmp" or the Windows folder's "Temp" when it
// cannot be determined).
std::string tempDir();

}  // namespace tarrow::os
