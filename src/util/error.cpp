#include "util/error.h"

#include <cstring>

namespace tarrow {

Error osError(const std::string& op, const std::string& path, int errnum) {
  std::string msg = op;
  if (!path.empty()) msg += " " + path;
  msg += ": ";
  msg += std::strerror(errnum);
  return Error::make(std::move(msg));
}

}  // namespace tarrow
