// The route table: every API route of the server, in one place.
#include <chrono>
#include <memory>
#include <optional>

#include "http/router.h"
#include "server/browser_rules.h"
#include "server/reply.h"
#include "server/server.h"
#include "server/static_files.h"
#include "util/log.h"

namespace tarrow::server {

namespace {

// The route table with its counters: each route's handler is wrapped so that the
// metered reply learns which route took the request, the route's in-flight count
// follows it, and the long operations of a request are listed as jobs. The route
// lines themselves read as on a plain router.
class MeteredRouter {
 public:
  MeteredRouter(Metrics& m, Transfers& t) : m_(m), t_(t) {}
  template <class... Options>
  void handle(const std::string& method, const std::string& pattern, http::Handler h, Options... options) {
    inner_->handle(method, pattern, wrap(method, pattern, std::move(h)), options...);
  }
  void fallback(http::Handler h, bool quick = false) { inner_->fallback(wrap("", "/", std::move(h)), quick); }
  void serve(http::ResponseWriter& w, http::Request& r) const { inner_->serve(w, r); }
  std::shared_ptr<http::Router> inner() const { return inner_; }

 private:
  http::Handler wrap(const std::string& method, const std::string& pattern, http::Handler h) {
    RouteMetrics* rm = m_.addRoute(pattern);
    std::optional<Transfers::Kind> job;
    if (method == "POST" && pattern == "/api/v1/images/{id}/service") job = Transfers::Kind::servicing;
    if (method == "POST" && pattern == "/api/v1/storage") job = Transfers::Kind::storeMove;
    return [rm, job, this, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
      if (auto* mw = dynamic_cast<MeteredWriter*>(&w)) mw->route = rm;
      rm->enter();
      struct Leave {
        RouteMetrics* rm;
        ~Leave() { rm->leave(); }
      } leave{rm};
      std::optional<Transfers::Tracker> tracked;
      if (job) tracked.emplace(t_.track(*job, r, r.pathValue("id")));
      h(w, r);
    };
  }

  Metrics& m_;
  Transfers& t_;
  std::shared_ptr<http::Router> inner_ = std::make_shared<http::Router>();
};

}  // namespace

http::Handler Server::Handler() {
  auto router = std::make_shared<MeteredRouter>(metrics_, transfers_);
  auto bind = [this](void (Server::*h)(http::ResponseWriter&, http::Request&)) {
    return [this, h](http::ResponseWriter& w, http::Request& r) { (this->*h)(w, r); };
  };

  // JSON routes take only a JSON body from a browser: a page of another site can send a
  // plain-text or form body to any address, but not a JSON one without the server's
  // consent. A technician's client (Bearer code, which no browser attaches on its own)
  // is not held to it.
  auto json = [&](auto h) -> http::Handler {
    return [h = bind(h)](http::ResponseWriter& w, http::Request& r) {
      if (!r.tech && !jsonContentType(r)) return writeErr(w, 415, "Content-Type must be application/json");
      h(w, r);
    };
  };
  // Replies that carry a secret (a code, a password, a session) are not to be kept.
  auto noStore = [](http::Handler h) -> http::Handler {
    return [h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
      w.header().set("Cache-Control", "no-store");
      h(w, r);
    };
  };
  auto sameOrigin = [](http::Handler h) -> http::Handler {
    return [h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
      if (!refuseCrossSite(w, r)) h(w, r);
    };
  };
  auto guarded = [&](http::Handler h, bool adminOnly) { return adminOnly ? requireAdmin(h) : requireOperator(h); };
  auto admin = [&](auto h) { return guarded(bind(h), true); };
  auto operator_ = [&](auto h) { return guarded(bind(h), false); };
  auto adminJSON = [&](auto h) { return guarded(json(h), true); };
  auto operatorJSON = [&](auto h) { return guarded(json(h), false); };

  router->handle("GET", "/api/v1/ping", bind(&Server::handlePing), /*quick=*/true);

  // Access control.
  router->handle("GET", "/api/v1/auth", bind(&Server::handleAuthStatus), /*quick=*/true);
  router->handle("POST", "/api/v1/auth/setup", noStore(json(&Server::handleAuthSetup)), http::BodyLimit{64 << 10});
  router->handle("POST", "/api/v1/auth/login", noStore(json(&Server::handleLogin)), http::BodyLimit{64 << 10});
  router->handle("POST", "/api/v1/auth/logout", sameOrigin(bind(&Server::handleLogout)));
  router->handle("POST", "/api/v1/auth/password", noStore(adminJSON(&Server::handlePasswordChange)), http::BodyLimit{64 << 10});
  router->handle("GET", "/api/v1/whoami", operator_(&Server::handleWhoami), /*quick=*/true);
  router->handle("GET", "/api/v1/techs", admin(&Server::handleTechList));
  router->handle("POST", "/api/v1/techs", noStore(adminJSON(&Server::handleTechCreate)), http::BodyLimit{64 << 10});
  router->handle("DELETE", "/api/v1/techs/{id}", admin(&Server::handleTechDelete));

  // Image library.
  router->handle("GET", "/api/v1/images", operator_(&Server::handleListImages), /*quick=*/true);
  router->handle("GET", "/api/v1/categories", operator_(&Server::handleCategories));
  router->handle("POST", "/api/v1/images", operator_(&Server::handleUploadImage));
  router->handle("GET", "/api/v1/images/{id}/file", operator_(&Server::handleDownloadImage));
  router->handle("DELETE", "/api/v1/images/{id}", admin(&Server::handleDeleteImage));
  router->handle("POST", "/api/v1/images/{id}/service", admin(&Server::handleServiceImage));
  router->handle("POST", "/api/v1/images/{id}/verify", admin(&Server::handleVerifyImage));

  // Direct capture.
  router->handle("POST", "/api/v1/captures", noStore(operatorJSON(&Server::handleBeginCapture)), http::BodyLimit{64 << 10});
  router->handle("POST", "/api/v1/captures/{id}/complete", operator_(&Server::handleCompleteCapture));
  router->handle("DELETE", "/api/v1/captures/{id}", operator_(&Server::handleCancelCapture));

  // Driver packs and profiles.
  router->handle("GET", "/api/v1/drivers", admin(&Server::handleListDrivers));
  router->handle("POST", "/api/v1/drivers", admin(&Server::handleUploadDriver));
  router->handle("GET", "/api/v1/drivers/match", operator_(&Server::handleMatchDrivers));
  router->handle("GET", "/api/v1/drivers/{id}/file", operator_(&Server::handleDownloadDriver));
  router->handle("DELETE", "/api/v1/drivers/{id}", admin(&Server::handleDeleteDriver));
  router->handle("POST", "/api/v1/drivers/{id}/verify", admin(&Server::handleVerifyDriver));
  router->handle("GET", "/api/v1/profiles", noStore(operator_(&Server::handleListProfiles)));
  router->handle("GET", "/api/v1/profiles/{id}", noStore(operator_(&Server::handleGetProfile)));
  router->handle("POST", "/api/v1/profiles", noStore(adminJSON(&Server::handleSaveProfile)), http::BodyLimit{1 << 20});
  router->handle("DELETE", "/api/v1/profiles/{id}", admin(&Server::handleDeleteProfile));
  router->handle("POST", "/api/v1/profiles/{id}/nextseq", operator_(&Server::handleAllocateSeq));

  // Storage, backup and restore.
  router->handle("GET", "/api/v1/storage", admin(&Server::handleStorageStatus));
  router->handle("POST", "/api/v1/storage", adminJSON(&Server::handleStorageChange), http::BodyLimit{64 << 10});
  router->handle("GET", "/api/v1/backup", noStore(admin(&Server::handleBackup)));
  router->handle("POST", "/api/v1/restore", admin(&Server::handleRestore));

  // Audit.
  router->handle("POST", "/api/v1/events", operatorJSON(&Server::handleReportEvent), http::BodyLimit{1 << 20});
  router->handle("POST", "/api/v1/logs", operator_(&Server::handleClientLog));
  router->handle("GET", "/api/v1/events", admin(&Server::handleListEvents));
  router->handle("GET", "/api/v1/events.csv", admin(&Server::handleEventsCSV));
  router->handle("GET", "/api/v1/machines", admin(&Server::handleMachines));

  // Monitoring.
  router->handle("GET", "/api/v1/health", bind(&Server::handleHealth));
  router->handle("GET", "/metrics", bind(&Server::handleMetrics));
  router->handle("GET", "/api/v1/transfers", admin(&Server::handleTransfers));
  router->handle("GET", "/api/v1/jobs", admin(&Server::handleJobs));
  router->handle("GET", "/api/v1/storage/space", admin(&Server::handleStorageSpace));
  router->handle("GET", "/api/v1/clientlogs", admin(&Server::handleListClientLogs));
  router->handle("GET", "/api/v1/clientlogs/{id}", admin(&Server::handleGetClientLog));
  router->handle("GET", "/api/v1/monitoring/tokens", admin(&Server::handleMonitorList));
  router->handle("POST", "/api/v1/monitoring/tokens", noStore(adminJSON(&Server::handleMonitorCreate)),
                 http::BodyLimit{64 << 10});
  router->handle("DELETE", "/api/v1/monitoring/tokens/{id}", admin(&Server::handleMonitorDelete));

  router->fallback(handleStatic, /*quick=*/true);
  router_ = router->inner();
  // The access line: who asked for what, the status and the body bytes sent. It is
  // written when the handler returns (a reply nothing was written to is a 200).
  // The counters of the request's route pattern are taken as it ends, with the time
  // it took.
  return [router, this](http::ResponseWriter& w, http::Request& r) {
    if (r.path.starts_with("/api/")) w.header().set("X-Content-Type-Options", "nosniff");
    MeteredWriter cw(w, r.method == "HEAD", metrics_);
    MeteredBody body(r.body(), metrics_);
    r.setBody(&body);
    struct AccessLine {
      http::Request& r;
      MeteredWriter& cw;
      Metrics& m;
      http::BodyReader& transportBody;
      std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
      ~AccessLine() {
        if (r.deferred()) {  // counted and written when it runs again on a thread
          r.setBody(&transportBody);
          return;
        }
        int status = cw.status() ? cw.status() : 200;
        (cw.route ? *cw.route : m.unrouted()).record(r.method, status, std::chrono::steady_clock::now() - start);
        logf("{} {} {} {} {}", r.remoteAddr, r.method, http::logSafePath(r.path), status, cw.bytes());
        r.setBody(&transportBody);
      }
    } line{r, cw, metrics_, body.inner()};
    router->serve(cw, r);
  };
}

std::function<http::Dispatch(const http::Request&)> Server::QuickRequests() const {
  return [router = router_](const http::Request& r) { return router ? router->dispatch(r) : http::Dispatch(); };
}

}  // namespace tarrow::server
