/*
 * Implements the error conversion on POSIX. The message reads "op path: " followed by the strerror
 * text. systemError wraps ENOENT, EEXIST and the two no-space codes in the matching cause.
 */
#include "os/error.h"

#include <cerrno>
#include <cstring>

namespace tarrow {

namespace {

std::string text(const std::string& op, const std::string& path, int code) {
  std::string msg = op;
  if (!path.empty()) msg += " " + path;
  msg += ": ";
  msg += std::strerror(code);
  return msg;
}

}  // namespace

// Takes an errno value and passes it through the same conversion as systemError.
Error osError(const std::string& op, const std::string& path, int errnum) {
  return os::systemError(op, path, static_cast<unsigned long>(errnum));
}

namespace os {

Error systemError(const std::string& op, const std::string& path, unsigned long code) {
  const int errnum = static_cast<int>(code);
  std::string msg = text(op, path, errnum);
  switch (errnum) {
    case ENOENT: return Error::wrapped(std::move(msg), ErrNotExist);
    case EEXIST: return Error::wrapped(std::move(msg), ErrExist);
    case ENOSPC:
    // For callers, an exceeded disk quota counts the same as a full volume.
    case EDQUOT: return Error::wrapped(std::move(msg), ErrNoSpace);
    default: return Error::make(std::move(msg));
  }
}

Error lastError(const std::string& op, const std::string& path) { return systemError(op, path, errno); }

}  // namespace os
}  // namespace tarrow
