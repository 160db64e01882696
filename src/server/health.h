// The server's health, for a load balancer, a service monitor or the console: a few
// checks, each "ok", "degraded" or "failing", and the worst of them as the status.
// evaluateHealth is pure (it judges what was observed), so that every threshold can
// be tested without a full disk or an expiring certificate; Server::checkHealth
// observes and calls it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/timefmt.h"

namespace tarrow::server {

// Below this share of the store's volume free, the store check is degraded.
inline constexpr double kDefaultFreeSpacePercent = 5.0;
// Fewer days than this before the certificate expires make its check degraded.
inline constexpr int64_t kCertWarnDays = 30;
// A share of a cap in use at or above this makes its check degraded.
inline constexpr double kCapWarnShare = 0.9;
// A backup downloaded longer ago than this makes its check degraded.
inline constexpr int64_t kBackupWarnDays = 7;

struct healthCheck {
  std::string Name;
  std::string Status;  // "ok", "degraded" or "failing"
  json::Value Value;   // the figure the check judged; null when there is none
  std::string Message;
};
json::Value toJSON(const healthCheck& c);

struct healthObservations {
  Time At{};
  std::string StoreDir;
  std::optional<std::string> StoreWriteError;  // the write test's error; none: it passed
  uint64_t FreeBytes = 0, TotalBytes = 0;      // TotalBytes 0: unknown
  std::optional<Time> CertNotAfter;            // none: unreadable
  int64_t Handlers = 0, HandlersLimit = 0;
  int64_t Connections = 0, ConnectionsLimit = 0;
  std::optional<Time> LastBackup;  // none: no backup downloaded since the server started
  int64_t Corrupt = 0;             // images and packs whose last verification found them corrupt
};

std::vector<healthCheck> evaluateHealth(const healthObservations& o, double freeSpacePercent = kDefaultFreeSpacePercent);
// "failing" when any check fails, else "degraded" when any is degraded, else "ok".
std::string overallStatus(const std::vector<healthCheck>& checks);

}  // namespace tarrow::server
