// The Windows server makes its drops with net.exe and icacls.exe.
#include "server/capture_share.h"
#include "server/capture_share_net.h"

namespace tarrow::server {

Error captureDropUnavailable() { return netdrop::unavailable(); }

Result<captureDrop> setupCaptureDrop(const std::string& id, const std::string& dir, const std::string& host) {
  return netdrop::setup(id, dir, host);
}

void cleanupCaptureDrop(const captureDrop& d) { netdrop::cleanup(d); }

void removeOrphanedCaptureDrop(const std::string& id) { netdrop::removeOrphaned(id); }

// Shares and accounts a stopped server left are found through its staging folders.
std::vector<std::string> leftoverCaptureDropIds() { return {}; }

// The file inherits the staging directory's permissions, which hold SYSTEM and the
// Administrators group: the server may read and move it as it is.
Error claimCaptureFile(const std::string&) { return {}; }

// File sharing is part of Windows: nothing to set up once.
std::string captureDropSetupAdvice() { return ""; }

}  // namespace tarrow::server
