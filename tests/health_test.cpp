/*
 * Tests health evaluation as a function of observations alone: healthy() builds a baseline that
 * passes every check, each case changes one field, and evaluateHealth must still return seven
 * checks with the named one at the expected status. overallStatus folds the checks into one
 * status, with failing ranking above degraded.
 */
#include "server/health.h"

#include <gtest/gtest.h>

namespace tarrow::server {
namespace {

using namespace std::chrono_literals;

// The baseline sits at a fixed instant: half the disk free, a certificate a year from expiry, 1 of
// 200 handlers and 3 of 1000 connections in use, and a backup an hour old.
healthObservations healthy() {
  healthObservations o;
  o.At = Time(std::chrono::sys_days(std::chrono::year(2027) / 1 / 1));
  o.StoreDir = "/srv/store";
  o.FreeBytes = 50, o.TotalBytes = 100;
  o.CertNotAfter = o.At + std::chrono::days(365);
  o.Handlers = 1, o.HandlersLimit = 200;
  o.Connections = 3, o.ConnectionsLimit = 1000;
  o.LastBackup = o.At - 1h;
  return o;
}

std::string statusOf(const std::vector<healthCheck>& checks, const std::string& name) {
  for (const auto& c : checks)
    if (c.Name == name) return c.Status;
  // "absent" matches no status, so a missing check fails the comparison.
  return "absent";
}

TEST(Health, EachCheckTurnsAtItsThreshold) {
  struct Case {
    const char* what;
    void (*change)(healthObservations&);
    const char* check;
    const char* status;
    const char* overall;
  };
  // Cases sit on the edges: 5 of 100 bytes free is exactly 5 % and still ok, 4 is degraded, and a
  // total of 0 counts as unknown; a certificate 29 days and an hour out is degraded while one
  // expired a second ago fails; 180 of 200 handlers (90 %) is degraded but 890 of 1000 connections
  // (89 %) is ok; no backup yet is ok, one 8 days old is degraded.
  const Case cases[] = {
      {"healthy", [](healthObservations&) {}, "store_writable", "ok", "ok"},
      {"store not writable", [](healthObservations& o) { o.StoreWriteError = "open x: Read-only file system"; },
       "store_writable", "failing", "failing"},
      {"free 5 % exactly", [](healthObservations& o) { o.FreeBytes = 5; }, "free_space", "ok", "ok"},
      {"free below 5 %", [](healthObservations& o) { o.FreeBytes = 4; }, "free_space", "degraded", "degraded"},
      {"free space unknown", [](healthObservations& o) { o.TotalBytes = 0; }, "free_space", "degraded", "degraded"},
      {"certificate in 29 days", [](healthObservations& o) { o.CertNotAfter = o.At + std::chrono::days(29) + 1h; },
       "certificate", "degraded", "degraded"},
      {"certificate expired", [](healthObservations& o) { o.CertNotAfter = o.At - 1s; }, "certificate", "failing",
       "failing"},
      {"handler slots at 90 %", [](healthObservations& o) { o.Handlers = 180; }, "handler_slots", "degraded",
       "degraded"},
      {"connections at 89 %", [](healthObservations& o) { o.Connections = 890; }, "connections", "ok", "ok"},
      {"no backup since start", [](healthObservations& o) { o.LastBackup.reset(); }, "backup", "ok", "ok"},
      {"backup 8 days old", [](healthObservations& o) { o.LastBackup = o.At - std::chrono::days(8); }, "backup",
       "degraded", "degraded"},
      {"a corrupt file", [](healthObservations& o) { o.Corrupt = 1; }, "corrupt_files", "degraded", "degraded"},
  };
  for (const Case& c : cases) {
    healthObservations o = healthy();
    c.change(o);
    auto checks = evaluateHealth(o);
    EXPECT_EQ(checks.size(), 7u) << c.what;
    EXPECT_EQ(statusOf(checks, c.check), c.status) << c.what;
    EXPECT_EQ(overallStatus(checks), c.overall) << c.what;
  }
}

TEST(Health, TheFreeSpaceThresholdIsAParameter) {
  healthObservations o = healthy();
  o.FreeBytes = 15;
  // 15 of 100 bytes is 15 % free: below a threshold of 20, above one of 10.
  EXPECT_EQ(statusOf(evaluateHealth(o, 20), "free_space"), "degraded");
  EXPECT_EQ(statusOf(evaluateHealth(o, 10), "free_space"), "ok");
}

TEST(Health, FailingOutranksDegraded) {
  healthObservations o = healthy();
  // At 1 % free the space check alone would be degraded; the write error makes the store check
  // failing, and that decides the overall status.
  o.FreeBytes = 1;
  o.StoreWriteError = "full";
  EXPECT_EQ(overallStatus(evaluateHealth(o)), "failing");
}

}  // namespace
}  // namespace tarrow::server
