// Scratch space for tests on every platform: a fresh directory removed afterwards, a
// small volume of its own (Linux, as root), and reading a whole file. Made through the
// platform layer, so that the store's tests build and run on Windows as well.
//
// Thread-safety: none; each object belongs to one test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarrow::testing {

// A fresh directory under the system's temporary one, removed with everything in it when the object goes.
// Throws std::runtime_error when the directory cannot be created.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A tmpfs of a given size mounted on a fresh scratch directory while the object lives,
// for tests of a full volume. Mounting needs root (and Linux); where it is not
// permitted, mounted() is false and why() says what failed.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(size_t bytes);
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return dir_.path(); }
  // Fills the volume up to its last byte with the file "filler" in it.
  void fill() const;
  // Bytes available on the volume.
  uint64_t freeBytes() const;

 private:
  ScratchDir dir_;
  bool mounted_ = false;
  std::string why_;
};

// The whole content of a file; empty when it cannot be read.
std::string readWholeFile(const std::string& path);

}  // namespace tarrow::testing
