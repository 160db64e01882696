/*
 * Refuses an upload whose announced length exceeds the free space on the volume, marking the error
 * with ErrNoSpace so that uploadErrStatus maps it to 507.
 */
#include "server/upload_room.h"

#include "server/diskfree.h"

namespace tarrow::server {

Error checkUploadRoom(const http::Request& r, const std::string& dir) {
  // A missing, zero or negative length cannot be checked, so it passes.
  if (!r.contentLength || *r.contentLength <= 0) return {};
  volumeSpace space = diskFree(dir);
  if (space.totalBytes == 0) return {};  // unknown: the write itself will tell
  uint64_t want = static_cast<uint64_t>(*r.contentLength);
  // Example: 10,000 bytes announced with 8,000 free fails.
  if (want <= space.freeBytes) return {};
  return Error::wrapped("the upload of " + std::to_string(want) + " bytes does not fit: only " +
                           std::to_string(space.freeBytes) + " bytes are free on the volume of " + dir,
                       ErrNoSpace);
}

int uploadErrStatus(const Error& e) { return e.is(ErrNoSpace) ? 507 : 500; }

}  // namespace tarrow::server
