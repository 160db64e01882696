/*
 * Builds the portable directory operations on the per-platform primitives makeDir, removeDir,
 * listDir and stat. makeDirs creates missing parents by recursing up the cleaned path. makeTempDir
 * retries random names until one is free. removeAll walks a tree depth first, removing children
 * before their directory.
 */
#include "os/dir.h"

#include <random>

#include "os/error.h"
#include "os/path.h"

namespace tarrow::os {

Error makeDirs(const std::string& path, Mode mode) {
  if (path.empty()) return Error::wrapped("mkdir: empty path", ErrNotExist);
  // An existing directory ends the recursion early, so only the missing tail of the path is ever
  // created.
  if (Result<Info> i = stat(path); i && i->kind == Kind::Directory) return {};
  const std::string clean = cleanPath(path);
  const std::string parent = parentDir(clean);
  // parentDir of a root gives the root back, and that equality is what stops the climb.
  if (parent != clean)
    if (Error e = makeDirs(parent, mode)) return e;
  Error e = makeDir(path, mode);
  if (!e.is(ErrExist)) return e;
  // The directory may have appeared between the stat above and makeDir; only a directory there
  // counts as success.
  if (Result<Info> i = stat(path); i && i->kind == Kind::Directory) return {};  // made meanwhile
  return Error::make("mkdir " + path + ": Not a directory");
}

Result<std::string> makeTempDir(const std::string& parent, const std::string& prefix, Mode mode) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  Error last;
  // Names that differ only in letter case are one on Windows: lower case only.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 10; ++i) name.push_back(kLetters[rd() % (sizeof kLetters - 1)]);
    const std::string path = joinPath(parent, name);
    last = makeDir(path, mode);
    if (!last) return path;
    // Any error other than a name clash is final; after 100 clashes the last ErrExist error is
    // returned.
    if (!last.is(ErrExist)) return last;
  }
  return last;
}

Error removeAll(const std::string& path) {
  Result<Info> i = stat(path);
  if (!i) return i.error().is(ErrNotExist) ? Error() : i.error();
  // A link, as stat reports it, is removed like a file and never descended into.
  if (i->kind != Kind::Directory) return removeIfExists(path);
  Result<std::vector<DirEntry>> entries = listDir(path);
  // A directory removed in the meantime counts as done rather than as a failure.
  if (!entries) return entries.error().is(ErrNotExist) ? Error() : entries.error();
  for (const DirEntry& e : *entries)
    if (Error err = removeAll(joinPath(path, e.name))) return err;
  return removeDir(path);
}

}  // namespace tarrow::os
