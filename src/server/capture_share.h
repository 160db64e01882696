// The drop of a direct capture: a temporary local account, a staging directory that
// only that account (and the server) may enter, and a hidden share on it, all made and
// removed with the system's own tools run with argument lists, never a shell. On
// Windows these are net.exe and icacls.exe (capture_share_net.h); on Linux Samba's
// net conf registry shares, smbpasswd and the shadow tools useradd and userdel.
//
// Thread-safety: no shared state and no locks. Drops of different captures may be set
// up and torn down at the same time; each touches only names made from its own id.
// Every call blocks until the tools have finished.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "server/capture.h"
#include "util/error.h"
#include "util/process.h"

namespace tarrow::server {

// Why this server cannot make drops (the tools are missing, or the file sharing is
// not set up for it), or the empty error when it can. The error wraps
// ErrCaptureNotSupported and its message is the reply to the client: what to install
// or configure. Nothing is created.
Error captureDropUnavailable();

// Creates the account, locks the staging directory `dir` (already created) down and
// shares it, for capture `id` reached by clients at `host`. On failure whatever was
// created is removed again and the failing command's error is returned.
Result<captureDrop> setupCaptureDrop(const std::string& id, const std::string& dir, const std::string& host);

// Removes the share, the account and the staging directory, each only when the drop
// names it. Each failure is logged and the next step runs anyway.
void cleanupCaptureDrop(const captureDrop& d);

// Removes the staging directory the drop names, with everything in it (a directory
// already gone is fine); a failure is logged.
void removeStagingDir(const captureDrop& d);

// The names that follow from capture `id` alone: ShareName and LocalUser set, every
// other field empty.
captureDrop captureDropNames(const std::string& id);

// The whole drop of capture `id` as the client is told it (every field, a new
// password among them), before anything is made; an error only from the random source.
Result<captureDrop> newCaptureDrop(const std::string& id, const std::string& dir, const std::string& host);

// The capture id in a share name ("VSQ" + 12 upper-case hexadecimal characters +
// "$") or an account name (the same without "$"); empty for any other name.
std::string captureIdOfShare(std::string_view shareName);
std::string captureIdOfAccount(std::string_view accountName);

// Removes the share and the account of capture `id`, whose session a stopped server
// lost, as a cancel removes them (cleanupCaptureDrop; failures logged). Where the
// tools are not there no drop can have been made: one log line, nothing run.
void removeOrphanedCaptureDrop(const std::string& id);

// The ids of the drops whose share or account this server's file sharing still holds
// (found by their names alone), for the start-up clean-up of a server that stopped
// with captures open. Empty where the platform keeps no such list.
std::vector<std::string> leftoverCaptureDropIds();

// Makes the captured file at `path`, written by the capture account and taken out of
// the share, the server's own, as an uploaded image is (its owner and mode).
Error claimCaptureFile(const std::string& path);

// For the administrator who installs the service: whether this machine's file sharing
// is set up for direct capture and, when it is not, the one-time set-up it needs
// (packages, settings); empty where nothing is needed.
std::string captureDropSetupAdvice();

// Runs `program` with `args` and waits. A program that cannot be started or exits
// non-zero gives "<program> failed: <failure>[: <trimmed output>]"; the arguments
// (a password among them) never appear in it.
Error runCaptureCommand(const std::string& program, const std::vector<std::string>& args);
// The same error for a run made otherwise (a tool found elsewhere, input handed in):
// empty when the run succeeded.
Error captureCommandError(const std::string& program, const Result<ProcessResult>& run);

// 26 characters: a fixed prefix holding an upper-case letter, a digit, a lower-case
// letter and a hyphen, then 22 characters of an alphabet without I, O, l, 0 and 1.
Result<std::string> randomCapturePassword();

// The host the client used to reach the server: the Host header without its port and
// brackets; the server's host name when that is empty, "localhost" failing that.
std::string requestHost(const http::Request& r);

// The machine's host name, or empty when it cannot be read.
std::string serverHostName();

}  // namespace tarrow::server
