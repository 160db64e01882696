// The drop made with Windows' own tools: a local account made with net.exe, the
// staging directory locked down with icacls.exe so that only that account, SYSTEM and
// the Administrators group may enter, and a hidden net.exe share on it. This is how
// the Windows server makes its drops; it is built everywhere, so that its argument
// lists are tested against fakes of the tools on any machine.
//
// Thread-safety: as capture_share.h.
#pragma once

#include <string>

#include "server/capture.h"
#include "util/error.h"

namespace tarrow::server::netdrop {

// The not-supported error when net.exe or icacls.exe is not there.
Error unavailable();
Result<captureDrop> setup(const std::string& id, const std::string& dir, const std::string& host);
void cleanup(const captureDrop& d);
void removeOrphaned(const std::string& id);

}  // namespace tarrow::server::netdrop
