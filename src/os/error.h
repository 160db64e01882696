// The one conversion of an operating-system error into an Error, made where the call
// failed, with the operation and the file name in the text: "open /data/auth.json:
// Permission denied". Each platform half converts its own codes (errno here,
// GetLastError() on Windows) and classifies the few that callers branch on as causes:
// a missing file or directory (ErrNotExist), a name already taken (ErrExist) and a
// full volume (ErrNoSpace, in util/error.h).
//
// Thread-safety: the functions keep no state; the "last error" is the calling thread's.
#pragma once

#include <string>

#include "util/error.h"

namespace tarrow {

// The cause of an error for a file or directory that does not exist: err.is(ErrNotExist).
inline const Error ErrNotExist = Error::make("file does not exist");

// The cause of an error for a name that is already taken (an exclusive create).
inline const Error ErrExist = Error::make("file already exists");

namespace os {

// The error for `op` on `path` from a platform error code (errno on POSIX, a Windows
// system error code there). An empty path leaves the name out of the text.
Error systemError(const std::string& op, const std::string& path, unsigned long code);

// As systemError, with the calling thread's last error (errno / GetLastError()).
Error lastError(const std::string& op, const std::string& path);

}  // namespace os
}  // namespace tarrow
