#include "main/rotating_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "util/fsutil.h"

namespace tarrow::cli {

rotatingWriter::~rotatingWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void rotatingWriter::open() {
  std::lock_guard lock(mu_);
  openLocked();
}

void rotatingWriter::openLocked() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  fd_ = fd;
  struct stat st{};
  if (::fstat(fd, &st) == 0) size_ = st.st_size;
}

void rotatingWriter::rotateLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  auto numbered = [&](int i) { return path_ + "." + std::to_string(i); };
  for (int i = keep_; i >= 1; --i) {
    if (i == keep_)
      ::unlink(numbered(i).c_str());
    else
      ::rename(numbered(i).c_str(), numbered(i + 1).c_str());
  }
  ::rename(path_.c_str(), numbered(1).c_str());
  size_ = 0;
  openLocked();
}

Result<size_t> rotatingWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return data.size();
  if (size_ + static_cast<int64_t>(data.size()) > maxBytes_) {
    rotateLocked();
    if (fd_ < 0) return Error::make("log: " + path_ + " is not open");
  }
  size_t done = 0;
  Error err = writeAll(fd_, data, path_, &done);
  size_ += static_cast<int64_t>(done);
  if (err) return err;
  return done;
}

}  // namespace tarrow::cli
