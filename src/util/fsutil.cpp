/*
 * Whole-file writes and reads on top of the os layer. writeFileAtomic builds on writeFileSynced:
 * it writes a sibling ".tmp" file, then renames it over the target. readFile reads until end of
 * file.
 */
#include "util/fsutil.h"

namespace tarrow {

Error writeFileSynced(const std::string& path, std::string_view data, os::Mode mode) {
  Result<os::File> f = os::create(path, {.mode = mode});
  if (!f) return f.error();
  // Truncated on open: the file holds nothing yet when its mode is narrowed.
  if (Error e = f->setMode(mode)) return e;
  if (Error e = f->write(data)) return e;
  if (Error e = f->sync()) return e;
  // Close is checked because a deferred write error can first show up here.
  return f->close();
}

Error writeFileAtomic(const std::string& path, std::string_view data, os::Mode mode) {
  std::string tmp = path + ".tmp";
  Error err = writeFileSynced(tmp, data, mode);
  // The rename runs only after the temporary file is fully written and synced.
  if (!err) err = os::replaceFile(tmp, path);
  if (err) {
    (void)os::removeFile(tmp);
    return err;
  }
  return os::syncDir(os::parentDir(path));
}

Result<std::string> readFile(const std::string& path) {
  Result<os::File> f = os::openRead(path);
  if (!f) return f.error();
  std::string out;
  if (Result<int64_t> size = f->size(); size && *size > 0) out.reserve(static_cast<size_t>(*size));
  char buf[64 * 1024];
  for (;;) {
    Result<size_t> n = f->read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace tarrow
