// The one object of a running Tarrow: its settings, its TLS identity and (as their
// parts land) the credential store, the event log, the current image store behind
// the store lock and the capture sessions. New builds it in a fixed start-up order;
// Handler turns it into the route table every request goes through.
//
// Thread-safety: everything set by New is constant afterwards; parts that change at
// run time carry their own locks.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/http.h"
#include "http/router.h"
#include "protocol/capture_records.h"
#include "protocol/storage_records.h"
#include "server/auth.h"
#include "server/capture.h"
#include "server/config.h"
#include "server/events.h"
#include "server/scrub.h"
#include "server/health.h"
#include "server/metrics.h"
#include "server/transfers.h"
#include "store/store.h"
#include "tlsutil/tlsutil.h"
#include "util/error.h"
#include "util/rwlock.h"

namespace tarrow::server {

// The refusal of a store location that is not an absolute path (then the path).
inline constexpr char kRelativeStorePath[] = "the image store path must be absolute (a local folder or a UNC path): ";

class Server {
 public:
  // The start-up sequence: data directory, image store choice, credential store, TLS
  // identity, event log, capture clean-up. Errors are returned unchanged.
  static Result<std::unique_ptr<Server>> New(const std::string& dataDir, const std::string& storeDir,
                                             const std::string& name, const std::string& version);

  const Config& cfg() const { return cfg_; }
  const std::string& Fingerprint() const { return fingerprint_; }
  const tlsutil::Certificate& tlsCert() const { return tlsCert_; }
  // True once an administrator password has been set.
  bool Secured() const;
  // The directory of the current image store.
  std::string StorePath() const;
  // The number of direct-capture sessions in progress (expired ones not yet swept
  // included). Takes captureMu_ alone.
  int activeCaptures() const;

  // Saves what the server holds back for a moment (the access codes' last-use
  // stamps): called at a graceful stop, once requests have ended.
  Error Flush();

  // The current image store: the store lock is held only while the pointer is read;
  // callers keep using the store they got even if it is replaced meanwhile.
  std::shared_ptr<store::Store> getStore() const;
  // As getStore, but on an event loop never waits: while a writer holds the store lock
  // or waits for it (a store move or a restore, for minutes), the request is deferred
  // (Request::onLoop) and the answer is null.
  std::shared_ptr<store::Store> getStore(http::Request& r) const;

  // The route handler: the request logger around the route table. Built once.
  http::Handler Handler();
  // Which requests the route table answers at once from memory (the ping, the auth
  // status, whoami, the image list, the console page), so that the transport may skip
  // the thread hand-off. Call after Handler.
  std::function<http::Dispatch(const http::Request&)> QuickRequests() const;

  // The access guards. The admin guard runs the handler only for a request with a
  // live session cookie; the operator guard also for a valid Bearer access code, and
  // then with the technician's name in Request::tech (no value: the administrator).
  http::Handler requireAdmin(http::Handler h);
  http::Handler requireOperator(http::Handler h);
  // Whether the request carries the cookie of a live admin session.
  bool isAdmin(http::Request& r) const;
  // The technician named by the request's Bearer access code, and whether it is valid.
  std::pair<std::string, bool> techFromRequest(http::Request& r) const;
  // On an event loop (Request::onLoop) these two never wait: a check that would
  // defers the request (the answer then does not count) and the caller returns.

  // Handlers (one per route; each file of this module adds its own).
  void handlePing(http::ResponseWriter& w, http::Request& r);

  // Image endpoints (images.cpp).
  void handleListImages(http::ResponseWriter& w, http::Request& r);
  void handleCategories(http::ResponseWriter& w, http::Request& r);
  void handleUploadImage(http::ResponseWriter& w, http::Request& r);
  void handleDownloadImage(http::ResponseWriter& w, http::Request& r);
  void handleDeleteImage(http::ResponseWriter& w, http::Request& r);

  // Access control (auth_handlers.cpp).
  void handleAuthStatus(http::ResponseWriter& w, http::Request& r);
  void handleAuthSetup(http::ResponseWriter& w, http::Request& r);
  void handleLogin(http::ResponseWriter& w, http::Request& r);
  void handleLogout(http::ResponseWriter& w, http::Request& r);
  void handlePasswordChange(http::ResponseWriter& w, http::Request& r);
  void handleWhoami(http::ResponseWriter& w, http::Request& r);
  void handleTechList(http::ResponseWriter& w, http::Request& r);
  void handleTechCreate(http::ResponseWriter& w, http::Request& r);
  void handleTechDelete(http::ResponseWriter& w, http::Request& r);

  // Driver packs and profiles (drivers.cpp, profiles.cpp).
  void handleListDrivers(http::ResponseWriter& w, http::Request& r);
  void handleUploadDriver(http::ResponseWriter& w, http::Request& r);
  void handleMatchDrivers(http::ResponseWriter& w, http::Request& r);
  void handleDownloadDriver(http::ResponseWriter& w, http::Request& r);
  void handleDeleteDriver(http::ResponseWriter& w, http::Request& r);
  void handleListProfiles(http::ResponseWriter& w, http::Request& r);
  void handleGetProfile(http::ResponseWriter& w, http::Request& r);
  void handleSaveProfile(http::ResponseWriter& w, http::Request& r);
  void handleDeleteProfile(http::ResponseWriter& w, http::Request& r);
  void handleAllocateSeq(http::ResponseWriter& w, http::Request& r);

  // Audit (events_handlers.cpp, clientlogs_handlers.cpp).
  void handleReportEvent(http::ResponseWriter& w, http::Request& r);
  void handleListEvents(http::ResponseWriter& w, http::Request& r);
  void handleMachines(http::ResponseWriter& w, http::Request& r);
  void handleEventsCSV(http::ResponseWriter& w, http::Request& r);
  void handleClientLog(http::ResponseWriter& w, http::Request& r);

  // ---- Direct capture (capture.cpp) ------------------------------------------------
  void handleBeginCapture(http::ResponseWriter& w, http::Request& r);
  void handleCompleteCapture(http::ResponseWriter& w, http::Request& r);
  void handleCancelCapture(http::ResponseWriter& w, http::Request& r);

  // Opens a session: staging folder "incoming/<id>" in the current store, the drop,
  // the map entry. Sweeps expired sessions first. ErrCaptureNotSupported when the
  // tools of a drop are not there (nothing is created then).
  Result<protocol::CaptureBeginReply> beginCapture(const std::string& host, const std::string& name,
                                                   const std::string& description, const std::string& osName,
                                                   const std::string& category, const std::string& createdBy);
  // Files the session's capture.wim as a new image in the session's store. The session
  // ends whatever the outcome, its drop removed. ErrCaptureNotFound for an unknown id.
  Result<protocol::ImageInfo> completeCapture(const std::string& id);
  // Ends the session, if there is one, and removes its drop.
  void cancelCapture(const std::string& id);
  // Takes the session out of the map (exact id): the one caller that gets it ends it.
  std::optional<captureSession> takeCapture(const std::string& id);
  // Ends every session whose expiry lies strictly before `at` and removes its drop.
  void cleanupExpiredCaptures(Time at);
  // Start-up: reclaims the captures an earlier run left in the current store's
  // "incoming": each one's share and account are removed, its capture file is kept in
  // the images folder as an uncatalogued file, and its folder goes.
  void cleanupOrphanedCaptureDirs();

  // ---- Offline servicing (servicing.cpp) -------------------------------------------
  void handleServiceImage(http::ResponseWriter& w, http::Request& r);
  // ---- Integrity (images.cpp, drivers.cpp, scrub.cpp) ------------------------------
  void handleVerifyImage(http::ResponseWriter& w, http::Request& r);
  void handleVerifyDriver(http::ResponseWriter& w, http::Request& r);
  // Storage, backup and restore (storage.cpp, backup.cpp).
  void handleStorageStatus(http::ResponseWriter& w, http::Request& r);
  void handleStorageChange(http::ResponseWriter& w, http::Request& r);
  void handleBackup(http::ResponseWriter& w, http::Request& r);
  void handleRestore(http::ResponseWriter& w, http::Request& r);
  // The current store, its source and fell-from text read together, with its counts
  // and its volume's space.
  protocol::StorageStatus storageStatus() const;
  // Start-up: finishes or undoes a store move that a crash cut short (store-move.json).
  void finishInterruptedMove();
  // Puts a session into the capture map, as beginning a capture does.
  void TEST_addCapture(const std::string& id);
  // The store lock, for tests that hold it as a store move does.
  RWLock& TEST_storeLock() { return storeMu_; }
  // The open capture sessions, soonest to expire first (takes captureMu_ alone).
  std::vector<captureSession> listCaptures() const;

  // ---- Monitoring (health.cpp, monitoring.cpp) -----------------------------------------
  void handleHealth(http::ResponseWriter& w, http::Request& r);
  void handleMetrics(http::ResponseWriter& w, http::Request& r);
  void handleTransfers(http::ResponseWriter& w, http::Request& r);
  void handleJobs(http::ResponseWriter& w, http::Request& r);
  void handleMonitorList(http::ResponseWriter& w, http::Request& r);
  void handleMonitorCreate(http::ResponseWriter& w, http::Request& r);
  void handleMonitorDelete(http::ResponseWriter& w, http::Request& r);
  // The client session logs, listed and handed out (clientlogs_list.cpp).
  void handleListClientLogs(http::ResponseWriter& w, http::Request& r);
  void handleGetClientLog(http::ResponseWriter& w, http::Request& r);
  // The free space where a new store location would be (storage_space.cpp).
  void handleStorageSpace(http::ResponseWriter& w, http::Request& r);
  // The checks of the health endpoint, observed at most every few seconds.
  std::vector<healthCheck> checkHealth();
  // Whether the request carries a valid monitoring token (Bearer).
  bool monitorFromRequest(const http::Request& r) const;
  // A backup was downloaded whole (for the health check).
  void noteBackup() { lastBackup_ = now().time_since_epoch().count(); }

 private:
  Server() = default;

  // Opens `dir` as the image store as it is and saves it as the location.
  // REQUIRES: storeMu_ held exclusively.
  void adoptStoreLocked(http::ResponseWriter& w, const std::string& dir);

  // The shared step of setup and login: a new session and its cookie on the reply.
  // False (and a 500 reply) when no session could be made.
  bool startSession(http::ResponseWriter& w);

  // Constant after New.
  Config cfg_;
  scrubSettings scrub_;
  tlsutil::Certificate tlsCert_;
  std::string fingerprint_;

  // Built once by Handler, read-only afterwards.
  std::shared_ptr<http::Router> router_;

  // Has its own synchronisation.
  std::unique_ptr<auth> auth_;  // the credential store
  std::unique_ptr<eventLog> events_;  // the audit log

  // The current image store, where it came from ("flag", "config", "default" or
  // "fallback") and, under "fallback", the saved location that failed. A waiting
  // writer (a storage change) holds back new readers.
  mutable RWLock storeMu_;
  std::shared_ptr<store::Store> store_;  // guarded by storeMu_
  std::string storeSource_;              // guarded by storeMu_
  std::string storeFellFrom_;            // guarded by storeMu_

  // The capture sessions by id. Lock order: storeMu_ before captureMu_.
  mutable std::mutex captureMu_;
  std::map<std::string, captureSession> captures_;  // guarded by captureMu_

  // Monitoring. Has its own synchronisation (metrics_ is filled by Handler).
  Metrics metrics_;
  Transfers transfers_;
  std::atomic<int64_t> lastBackup_{0};  // nanoseconds since 1970 of the last whole backup; 0: none
  std::mutex healthMu_;  // guards the two below; held while health is observed
  std::vector<healthCheck> health_;
  std::optional<Time> healthAt_;

  // The capture janitor: sweeps expired sessions every kCaptureSweepInterval until the
  // server is destroyed. Declared last so that it stops before anything it uses goes.
  void captureJanitor(std::stop_token stop);
  std::jthread janitor_;
  // Reads the WIM metadata that images lack, once after start, then runs the scrub
  // (when it is on) until the server is destroyed.
  void backgroundChecks(std::stop_token stop);
  std::jthread checker_;
};

}  // namespace tarrow::server
