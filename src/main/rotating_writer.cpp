/*
 * Keeps the live log file's byte count in size_ so Write can decide on rotation without asking the
 * file system; rotation and reopening go through the Locked helpers under mu_.
 */
#include "main/rotating_writer.h"

#include <string>

#include "os/fs.h"

namespace tarrow::cli {

rotatingWriter::~rotatingWriter() = default;

void rotatingWriter::open() {
  std::lock_guard lock(mu_);
  openLocked();
}

void rotatingWriter::openLocked() {
  Result<os::File> f = os::create(path_, {.mode = 0644, .how = os::CreateMode::Keep, .append = true});
  if (!f) return;
  file_ = std::move(*f);
  if (Result<int64_t> size = file_.size()) size_ = *size;
}

void rotatingWriter::rotateLocked() {
  if (file_.isOpen()) (void)file_.close();
  auto numbered = [&](int i) { return path_ + "." + std::to_string(i); };
  // With keep_ 3: ".3" is removed, ".2" becomes ".3", ".1" becomes ".2", then the live file
  // becomes ".1"; failures are ignored.
  for (int i = keep_; i >= 1; --i) {
    if (i == keep_)
      (void)os::removeFile(numbered(i));
    else
      (void)os::replaceFile(numbered(i), numbered(i + 1));
  }
  (void)os::replaceFile(path_, numbered(1));
  size_ = 0;
  openLocked();
}

Result<size_t> rotatingWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (!file_.isOpen()) return data.size();
  if (size_ + static_cast<int64_t>(data.size()) > maxBytes_) {
    rotateLocked();
    if (!file_.isOpen()) return Error::make("log: " + path_ + " is not open");
  }
  size_t done = 0;
  Error err = file_.write(data, &done);
  // Partial writes are counted too, so size_ follows the file even when the write fails.
  size_ += static_cast<int64_t>(done);
  if (err) return err;
  return done;
}

}  // namespace tarrow::cli
