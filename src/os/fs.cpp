/*
 * Portable parts of the file-system layer, built on stat, removeFile, openRead, create and
 * internal::copyInKernel. copyFile opens the source as a regular file and creates the target. It
 * lets the kernel copy where it can, else loops read/write through one heap buffer, then syncs and
 * closes the target, removing it on any error.
 */
#include "os/fs.h"

#include <memory>

#include "os/error.h"
#include "os/internal.h"

namespace tarrow::os {

bool exists(const std::string& path) { return stat(path).ok(); }

Error removeIfExists(const std::string& path) {
  Error e = removeFile(path);
  return e.is(ErrNotExist) ? Error() : e;
}

Error copyFile(const std::string& src, const std::string& dst, Mode mode, size_t bufferSize) {
  Result<File> in = openRead(src, true);
  if (!in) return in.error();
  Result<File> out = create(dst, {.mode = mode});
  if (!out) return out.error();

  Result<bool> inKernel = internal::copyInKernel(*in, *out);
  Error err = inKernel.error();
  // The buffer is allocated only when the kernel copy neither failed nor finished.
  std::unique_ptr<char[]> buf = err || *inKernel ? nullptr : std::make_unique<char[]>(bufferSize);
  while (buf) {
    Result<size_t> n = in->read(buf.get(), bufferSize);
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    if ((err = out->write(std::string_view(buf.get(), *n)))) break;
  }
  if (!err) err = out->sync();
  if (Error c = out->close(); !err) err = c;
  if (err) (void)removeFile(dst);
  return err;  // the source closes with `in`; its error does not matter
}

}  // namespace tarrow::os
