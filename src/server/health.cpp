// GET /api/v1/health: the checks, and their observation on a running server.
#include "server/health.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <cmath>

#include "http/stats.h"
#include "os/fs.h"
#include "server/diskfree.h"
#include "server/reply.h"
#include "server/server.h"
#include "util/fsutil.h"

namespace tarrow::server {

namespace {

// The write test's file in the store directory; written, synced and removed.
constexpr char kHealthProbe[] = ".ostrevaine-health-check";
// Observations are reused for this long, so that frequent polling costs no more disk.
constexpr std::chrono::seconds kHealthReuse{2};

healthCheck check(std::string name, std::string status, json::Value value, std::string message) {
  return {std::move(name), std::move(status), std::move(value), std::move(message)};
}

// A cap's check: degraded at kCapWarnShare of it.
healthCheck capCheck(std::string name, int64_t used, int64_t limit, std::string_view what) {
  // Degraded once used reaches 90 % of the limit: 90 of 100 gives 90 >= 90, degraded, while 89
  // stays ok; a limit of zero or below never degrades.
  bool pressed = limit > 0 && double(used) >= kCapWarnShare * double(limit);
  return check(std::move(name), pressed ? "degraded" : "ok", used,
               fmt::format("{} of {} {} in use", used, limit, what));
}

// The expiry of the DER certificate in `der`, or nothing when it does not parse or its time cannot
// be converted; the certificate is freed before the time is built.
std::optional<Time> notAfter(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, long(der.size()));
  if (!cert) return std::nullopt;
  std::tm tm{};
  bool ok = ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) == 1;
  X509_free(cert);
  if (!ok) return std::nullopt;
  // tm counts years from 1900 and months from 0, so both are shifted back; the fields are read as
  // a UTC calendar time.
  auto days = std::chrono::sys_days(std::chrono::year(tm.tm_year + 1900) / (tm.tm_mon + 1) / tm.tm_mday);
  return Time(days + std::chrono::hours(tm.tm_hour) + std::chrono::minutes(tm.tm_min) +
              std::chrono::seconds(tm.tm_sec));
}

}  // namespace

json::Value toJSON(const healthCheck& c) {
  json::Object o;
  o.put("name", c.Name).put("status", c.Status).put("value", c.Value).put("message", c.Message);
  return o.take();
}

// The checks come in a fixed order: store write, free space, certificate, corrupt files, both
// caps, backup.
std::vector<healthCheck> evaluateHealth(const healthObservations& o, double freeSpacePercent) {
  std::vector<healthCheck> out;
  if (o.StoreWriteError)
    out.push_back(check("store_writable", "failing", false, "the image store cannot be written: " + *o.StoreWriteError));
  else
    out.push_back(check("store_writable", "ok", true, "the image store at " + o.StoreDir + " takes writes"));

  // A zero total marks space as unknown and also keeps the division below from dividing by zero.
  if (o.TotalBytes == 0) {
    out.push_back(check("free_space", "degraded", nullptr, "free space could not be read for the image store"));
  } else {
    // With 4 260 free of 100 000 bytes pct is 4.26, below the default 5, so degraded; the value is
    // rounded to one decimal, 4.3.
    double pct = 100.0 * double(o.FreeBytes) / double(o.TotalBytes);
    bool low = pct < freeSpacePercent;
    out.push_back(check("free_space", low ? "degraded" : "ok", std::round(pct * 10) / 10,
                        fmt::format("{} of {} bytes free ({:.1f} %{})", o.FreeBytes, o.TotalBytes, pct,
                                    low ? fmt::format(", below {:g} %", freeSpacePercent) : "")));
  }

  if (!o.CertNotAfter) {
    out.push_back(check("certificate", "degraded", nullptr, "the certificate's expiry could not be read"));
  } else {
    // Floored to whole days: an expiry twelve hours ago gives -1 and fails, one 29.9 days ahead
    // gives 29 and is degraded, one 30 days ahead is ok.
    auto days = std::chrono::floor<std::chrono::days>(*o.CertNotAfter - o.At).count();
    std::string status = days < 0 ? "failing" : days < kCertWarnDays ? "degraded" : "ok";
    out.push_back(check("certificate", status, days,
                        days < 0 ? fmt::format("the certificate expired on {}", formatRFC3339(*o.CertNotAfter))
                                 : fmt::format("the certificate expires in {} days", days)));
  }

  out.push_back(check("corrupt_files", o.Corrupt > 0 ? "degraded" : "ok", o.Corrupt,
                      o.Corrupt > 0 ? fmt::format("{} image or driver-pack files failed their last verification: "
                                                  "restore them or upload them again",
                                                  o.Corrupt)
                                    : "no image or driver-pack file failed its last verification"));

  out.push_back(capCheck("handler_slots", o.Handlers, o.HandlersLimit, "handler slots"));
  out.push_back(capCheck("connections", o.Connections, o.ConnectionsLimit, "connections"));

  // No backup since start-up is reported ok, with a null value.
  if (!o.LastBackup) {
    out.push_back(check("backup", "ok", nullptr, "no backup downloaded since the server started"));
  } else {
    // Seven days are 604 800 seconds, so 604 801 is degraded; the message truncates, so 5 400
    // seconds is written in hours as 1.
    int64_t secs = std::chrono::floor<std::chrono::seconds>(o.At - *o.LastBackup).count();
    bool old = secs > kBackupWarnDays * 86400;
    out.push_back(check("backup", old ? "degraded" : "ok", secs,
                        "the last backup was downloaded " +
                            (secs < 3600    ? fmt::format("{} minutes ago", secs / 60)
                             : secs < 86400 ? fmt::format("{} hours ago", secs / 3600)
                                            : fmt::format("{} days ago", secs / 86400))));
  }
  return out;
}

// Returns at the first failing check; degraded only holds if none fails.
std::string overallStatus(const std::vector<healthCheck>& checks) {
  std::string status = "ok";
  for (const auto& c : checks) {
    if (c.Status == "failing") return "failing";
    if (c.Status == "degraded") status = "degraded";
  }
  return status;
}

// The mutex is held for the whole observation, so concurrent polls within the reuse window share
// one result and only one write probe runs at a time.
std::vector<healthCheck> Server::checkHealth() {
  std::lock_guard lk(healthMu_);
  Time t = now();
  // A result younger than two seconds is returned as it stands, observed disk and certificate
  // included.
  if (healthAt_ && t - *healthAt_ < kHealthReuse) return health_;
  healthObservations o;
  o.At = t;
  auto st = getStore();
  o.StoreDir = st->Dir();
  o.Corrupt = st->CorruptCount();
  std::string probe = joinPath(o.StoreDir, kHealthProbe);
  // The probe is removed whether or not the write succeeded; a failed removal is ignored.
  if (Error e = writeFileAtomic(probe, "ok\n", 0644)) o.StoreWriteError = e.message();
  (void)os::removeIfExists(probe);
  volumeSpace space = diskFree(o.StoreDir);
  o.FreeBytes = space.freeBytes;
  o.TotalBytes = space.totalBytes;
  // The first certificate of the chain is judged; with no chain CertNotAfter stays empty and the
  // check is degraded.
  if (!tlsCert_.chain.empty()) o.CertNotAfter = notAfter(tlsCert_.chain[0]);
  auto& ts = http::transportStats();
  // Each counter is loaded on its own, so a count and its limit may come from different moments.
  o.Handlers = ts.handlers.load(), o.HandlersLimit = ts.handlersLimit.load();
  o.Connections = ts.connections.load(), o.ConnectionsLimit = ts.connectionsLimit.load();
  // Zero in lastBackup_ means no backup; any other value is nanoseconds since the clock's epoch.
  if (int64_t b = lastBackup_.load(); b != 0) o.LastBackup = Time(std::chrono::nanoseconds(b));
  health_ = evaluateHealth(o);
  healthAt_ = t;
  return health_;
}

void Server::handleHealth(http::ResponseWriter& w, http::Request& r) {
  std::vector<healthCheck> checks = checkHealth();
  std::string status = overallStatus(checks);
  json::Object o;
  o.put("status", status);
  // The details name paths and limits: only for the administrator or a monitor.
  if (isAdmin(r) || monitorFromRequest(r)) o.put("checks", checks);
  w.header().set("Cache-Control", "no-store");
  // Degraded and failing both answer 503; only ok answers 200, and no reply is cached.
  writeJSON(w, status == "ok" ? 200 : 503, o.take());
}

}  // namespace tarrow::server
