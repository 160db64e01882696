// The service run's log file: appends to the live file and, before a write would make
// it larger than the limit, shifts the older files one number up ("<path>.1" newest),
// drops the oldest and starts a new live file. No failure is reported to the process
// log, and none stops the server: without an open file, lines are discarded.
//
// Thread-safety: Write may be called from any thread; writes and rotations are
// serialised by mu_.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "os/file.h"
#include "util/error.h"

namespace tarrow::cli {

class rotatingWriter {
 public:
  rotatingWriter(std::string path, int64_t maxBytes, int keep)
      : path_(std::move(path)), maxBytes_(maxBytes), keep_(keep) {}
  ~rotatingWriter();
  rotatingWriter(const rotatingWriter&) = delete;
  rotatingWriter& operator=(const rotatingWriter&) = delete;

  // Opens the live file for appending (created 0644 when missing) and counts from its
  // size. Problems are silent: the writer then discards what it is given.
  void open();

  // Appends `data`, rotating first when the live file would grow past maxBytes. A
  // write longer than the limit lands alone in a new file. Without an open file the
  // bytes are discarded and reported written.
  Result<size_t> Write(std::string_view data);

 private:
  void openLocked();    // REQUIRES: mu_ held (or no other thread yet)
  void rotateLocked();  // REQUIRES: mu_ held

  // Constant after construction.
  const std::string path_;
  const int64_t maxBytes_;
  const int keep_;

  std::mutex mu_;
  os::File file_;     // guarded by mu_; not open: no live file
  int64_t size_ = 0;  // guarded by mu_; bytes in the live file
};

}  // namespace tarrow::cli
