// Direct captures: the drop (a staging directory shared over SMB with a temporary
// local account) and the capture sessions that live in the server's capture map.
//
// Thread-safety: a captureSession is owned by the capture map under Server's
// captureMu_; once taken out of the map it belongs to the one task that took it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "store/store.h"
#include "util/error.h"
#include "util/timefmt.h"

namespace tarrow::server {

// The share, account and staging directory of one capture. An all-empty drop stands
// for no drop; clean-up reads only the fields that are set.
struct captureDrop {
  std::string ShareName{};  // "VSQ" + upper-case capture id + "$"
  std::string Share{};      // \\host\ShareName
  std::string UNCPath{};    // Share + "\capture.wim"
  std::string Username{};   // host name + "\" + LocalUser (LocalUser alone without a host name)
  std::string LocalUser{};  // "VSQ" + upper-case capture id
  std::string Password{};
  std::string Dir{};  // the staging directory that is shared
};

// The server side of one direct capture, in memory only.
struct captureSession {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string OSName;
  std::string Category;
  std::string CreatedBy;
  std::shared_ptr<store::Store> Store;  // the store current when the session began
  std::string File;                     // staging directory joined with "capture.wim"
  captureDrop Drop;
  Time ExpiresAt{};                     // begin time plus kCaptureLifetime
};

// How long a session may stay open, and how often the janitor sweeps expired ones.
inline constexpr std::chrono::hours kCaptureLifetime{6};
inline constexpr std::chrono::minutes kCaptureSweepInterval{15};

// Completion of an id that is not (or no longer) in the capture map.
inline const Error ErrCaptureNotFound = Error::make("capture session not found");
// Begin on a server that cannot run the tools a drop needs (no file sharing set up for
// it); the error that wraps it says what to install or configure.
inline const Error ErrCaptureNotSupported = Error::make("direct capture is not supported on this server platform");

}  // namespace tarrow::server
