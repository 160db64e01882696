// The drop of a direct capture: a temporary local account, a staging directory that
// only that account (plus SYSTEM and the Administrators group) may enter, and a hidden
// share on it, all made and removed with the system's own tools (net.exe, icacls.exe)
// run with argument lists.
//
// Thread-safety: no shared state and no locks. Drops of different captures may be set
// up and torn down at the same time; each touches only names made from its own id.
// Every call blocks until the tools have finished.
#pragma once

#include <string>
#include <vector>

#include "http/http.h"
#include "server/capture.h"
#include "util/error.h"

namespace tarrow::server {

// Creates the account, locks the staging directory `dir` (already created) down and
// shares it, for capture `id` reached by clients at `host`. On failure whatever was
// created is removed again (the staging directory with it, once the account existed)
// and the failing command's error is returned.
Result<captureDrop> setupCaptureDrop(const std::string& id, const std::string& dir, const std::string& host);

// Removes the share, the account and the staging directory, each only when the drop
// names it. Each failure is logged and the next step runs anyway.
void cleanupCaptureDrop(const captureDrop& d);

// The names that follow from capture `id` alone: ShareName and LocalUser set, every
// other field empty.
captureDrop captureDropNames(const std::string& id);

// Removes the share and the account of capture `id`, whose session a stopped server
// lost, as a cancel removes them (cleanupCaptureDrop; failures logged). Where net.exe
// is not there no drop can have been made: one log line, nothing run.
void removeOrphanedCaptureDrop(const std::string& id);

// Runs `program` with `args` and waits. A program that cannot be started or exits
// non-zero gives "<program> failed: <failure>[: <trimmed output>]"; the arguments
// (a password among them) never appear in it.
Error runCaptureCommand(const std::string& program, const std::vector<std::string>& args);

// 26 characters: a fixed prefix holding an upper-case letter, a digit, a lower-case
// letter and a hyphen, then 22 characters of an alphabet without I, O, l, 0 and 1.
Result<std::string> randomCapturePassword();

// The host the client used to reach the server: the Host header without its port and
// brackets; the server's host name when that is empty, "localhost" failing that.
std::string requestHost(const http::Request& r);

// The machine's host name, or empty when it cannot be read.
std::string serverHostName();

}  // namespace tarrow::server
