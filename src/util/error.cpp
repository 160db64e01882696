/*
 * Builds the message for a failed file call and makes full-volume and quota failures carry
 * ErrNoSpace as their cause.
 */
#include "util/error.h"

#include <cerrno>
#include <cstring>

namespace tarrow {

Error osError(const std::string& op, const std::string& path, int errnum) {
  std::string msg = op;
  if (!path.empty()) msg += " " + path;
  msg += ": ";
  msg += std::strerror(errnum);
  if (errnum == ENOSPC || errnum == EDQUOT) return Error::wrapped(std::move(msg), ErrNoSpace);
  return Error::make(std::move(msg));
}

}  // namespace tarrow
