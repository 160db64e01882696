// The scrub: a background task that reads every image and driver pack back, one file
// at a time at a bounded rate, whenever its last verification is older than the scrub
// interval, so that a file that rots on the store's disk is found before it is
// deployed. Its settings come from config.json beside the saved store location:
//
//   "scrub_interval_days": 7     days between two verifications of a file; 0 turns
//                                the scrub off (fractions allowed)
//   "scrub_rate_mib_s": 64       the most it reads, in MiB per second
//
// A file is due once its bytes were last hashed (stored, serviced or verified) longer
// ago than the interval. Each verification is saved in its file's catalog entry, so a
// restart resumes with the files not yet verified in the current round.
//
// Thread-safety: plain values and pure functions; the task itself runs on the
// server's own thread (Server::backgroundChecks).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/storage_records.h"
#include "store/store.h"
#include "util/timefmt.h"

namespace tarrow::server {

struct scrubSettings {
  std::chrono::nanoseconds interval = std::chrono::hours(24 * 7);  // 0: off
  int64_t bytesPerSecond = int64_t(64) << 20;

  bool on() const { return interval.count() > 0; }
};

// The settings in <dataDir>/config.json; the defaults for members that are absent, and
// (with a warning) for ones that are not a non-negative number.
scrubSettings loadScrubSettings(const std::string& dataDir);

// The scrub's state as the catalogs show it at `at`: the latest verification, the files
// verified within the interval, the corrupt ones, and when the next file is due (`at`
// itself while some file is overdue).
protocol::ScrubStatus scrubStatusOf(const std::vector<store::VerifyDue>& files, int64_t corrupt,
                                    std::chrono::nanoseconds interval, Time at);

}  // namespace tarrow::server
