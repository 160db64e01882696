// Small pieces shared by the store's unit tests: known digests, file helpers and the
// readers an upload arrives through.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "store/files.h"
#include "util/fsutil.h"

namespace tarrow::testing {

inline constexpr char kEmptySHA[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr char kAbcSHA[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Writes a file, creating its folders.
inline void put(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// A file's content, or "<error text>".
inline std::string slurp(const std::string& path) {
  Result<std::string> r = readFile(path);
  return r.ok() ? *r : "<" + r.error().message() + ">";
}

// Hands out `data` in pieces of at most `chunk` bytes.
class BytesReader : public Reader {
 public:
  explicit BytesReader(std::string data, size_t chunk = 1 << 20) : data_(std::move(data)), chunk_(chunk) {}
  Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min({n, chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Gives some bytes, then fails as a client that went away.
class BrokenReader : public Reader {
 public:
  inline static const Error kGone = Error::make("client went away");
  Result<size_t> read(char* buf, size_t n) override {
    if (calls_++ > 0) return kGone;
    std::fill_n(buf, std::min<size_t>(n, 100), 'x');
    return std::min<size_t>(n, 100);
  }

 private:
  int calls_ = 0;
};

}  // namespace tarrow::testing
