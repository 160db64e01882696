/*
 * Builds and tears down a direct-capture drop by running net.exe and icacls.exe. setup creates a
 * local account, restricts the staging directory's permissions and then publishes it as a share.
 * If a step after the account fails, setup calls cleanup and returns the error. cleanup removes
 * the share, the account and the staging directory, logging each failure instead of returning it,
 * so every removal is tried. removeOrphaned rebuilds the names from an id alone and hands them to
 * cleanup.
 */
#include "server/capture_share_net.h"

#include <filesystem>

#include "server/capture_share.h"
#include "util/fsutil.h"
#include "util/log.h"
#include "util/process.h"

namespace tarrow::server::netdrop {

Error unavailable() {
  // Both tools must be found; an empty Error means the drop can be made.
  if (findProgram("net.exe").ok() && findProgram("icacls.exe").ok()) return {};
  return Error::wrapped("direct capture requires a Windows Tarrow with file sharing available",
                        ErrCaptureNotSupported);
}

Result<captureDrop> setup(const std::string& id, const std::string& dir, const std::string& host) {
  Result<captureDrop> made = newCaptureDrop(id, dir, host);
  if (!made) return made.error();  // nothing created yet
  const captureDrop& d = *made;

  if (Error e = runCaptureCommand("net.exe", {"user", d.LocalUser, d.Password, "/add", "/expires:never",
                                              "/passwordchg:no", "/y"}))
    return e;  // the account was not created: nothing to undo
  // "/inheritance:r" drops inherited entries and each "/grant:r" replaces rather than adds, so
  // only the listed entries remain. The capture account gets modify (M), not full control (F).
  if (Error e = runCaptureCommand("icacls.exe", {dir, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F",
                                                 "/grant:r", "*S-1-5-32-544:(OI)(CI)F", "/grant:r",
                                                 d.LocalUser + ":(OI)(CI)M"})) {
    // The account created above must go too, so cleanup runs rather than returning straight away.
    cleanup(d);
    return e;
  }
  if (Error e = runCaptureCommand("net.exe", {"share", d.ShareName + "=" + dir, "/grant:" + d.LocalUser + ",FULL",
                                              "/remark:Ostrevaine direct capture"})) {
    cleanup(d);
    return e;
  }
  return d;
}

void cleanup(const captureDrop& d) {
  if (!d.ShareName.empty()) {
    if (Error e = runCaptureCommand("net.exe", {"share", d.ShareName, "/delete", "/y"}))
      logf("direct capture cleanup: failed to remove share {}: {}", d.ShareName, e.message());
  }
  // LocalUser is preferred; Username is used only when LocalUser is empty.
  const std::string& user = d.LocalUser.empty() ? d.Username : d.LocalUser;
  if (!user.empty()) {
    if (Error e = runCaptureCommand("net.exe", {"user", user, "/delete"}))
      logf("direct capture cleanup: failed to remove local user {}: {}", user, e.message());
  }
  // Reached even when the deletions above failed, because their errors are only logged.
  removeStagingDir(d);
}

void removeOrphaned(const std::string& id) {
  const captureDrop d = captureDropNames(id);
  // Without net.exe neither the share nor the account can be deleted, so the names are only logged
  // and nothing is removed.
  if (!findProgram("net.exe").ok()) {
    logf("capture cleanup: no share {} or local user {} to remove for orphaned capture {}: net.exe is not "
         "available on this server",
         d.ShareName, d.LocalUser, id);
    return;
  }
  logf("capture cleanup: removing share {} and local user {} of orphaned capture {}", d.ShareName, d.LocalUser, id);
  cleanup(d);
}

}  // namespace tarrow::server::netdrop
