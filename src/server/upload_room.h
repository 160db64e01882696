// Refusing an upload that cannot fit on the store volume before its body is read, so
// that a technician learns at once, not after streaming many GiB into a full disk.
#pragma once

#include <string>

#include "http/http.h"
#include "util/error.h"

namespace tarrow::server {

// An error naming both sizes (its cause ErrNoSpace) when `r` announces a body larger
// than the bytes available on the volume that holds `dir`; none when it fits, when no
// length is announced, or when the volume cannot be queried. Reads nothing of the body.
Error checkUploadRoom(const http::Request& r, const std::string& dir);

// The status of an upload that failed: 507 when it did not fit (refused up front, or the
// volume filled while it was written), else 500.
int uploadErrStatus(const Error& e);

}  // namespace tarrow::server
