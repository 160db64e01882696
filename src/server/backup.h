// What a restore that was cut short (a crash, a kill) leaves, and how a start deals
// with it. A restore swaps its files in under a journal, "restore.json" in the data
// directory, that names every target: written and synced before the first file is
// replaced and removed, as the restore's commit point, once every file is in place and
// the catalogs have been reopened. The originals are kept beside their targets as
// "<target>.before-restore" until after that point. So a journal found at start means
// the swap was cut short, and everything it names is put back as it was.
//
// Thread-safety: for start-up, before any request is served.
#pragma once

#include <string>

#include "util/error.h"

namespace tarrow::server {

// Puts back every file of a restore whose journal is still in `dataDir`: each kept
// original over its target, each file the restore added removed, the staged files and
// the journal removed; each step logged. Runs before any of those files is read. An
// error (a journal that cannot be read, a file that cannot be put back) leaves the
// journal for the next start and must end the start: serving half a restore would
// write it over the originals.
Error undoInterruptedRestore(const std::string& dataDir);

// Removes what restores that never reached their swap, or finished it, left behind:
// "<name>.restoring" and "<name>.before-restore" beside the files a restore replaces
// in `dataDir` and `storeDir`, and the uploads ("ostrevaine-restore-*.zip") in
// `tempDir` whose server is gone. Each removal is logged with its size. Call after
// undoInterruptedRestore.
void tidyRestoreLeftovers(const std::string& dataDir, const std::string& storeDir, const std::string& tempDir);

}  // namespace tarrow::server
