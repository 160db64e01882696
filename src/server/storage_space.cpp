// GET /api/v1/storage/space?path=: the free space of the volume that would hold a new
// store location, for the console's confirmation before a move.
#include <filesystem>

#include "server/diskfree.h"
#include "server/reply.h"
#include "server/server.h"
#include "util/fsutil.h"
#include "util/textcase.h"

namespace tarrow::server {

void Server::handleStorageSpace(http::ResponseWriter& w, http::Request& r) {
  std::string dir = cleanPath(trimSpace(r.query().get("path")));
  if (trimSpace(r.query().get("path")).empty() || !std::filesystem::path(dir).is_absolute())
    return writeErr(w, 400, kRelativeStorePath + dir);
  // The directory may not exist yet: the nearest existing parent tells its volume.
  std::string probe = dir;
  volumeSpace space = diskFree(probe);
  while (space.totalBytes == 0 && probe.size() > 1) {
    std::string parent = std::filesystem::path(probe).parent_path().string();
    if (parent == probe || parent.empty()) break;
    probe = parent;
    space = diskFree(probe);
  }
  json::Object o;
  o.put("path", dir).put("free_bytes", space.freeBytes).put("total_bytes", space.totalBytes);
  writeJSON(w, 200, o.take());
}

}  // namespace tarrow::server
