// GET /metrics (the Prometheus text format), the transfers in progress and the jobs
// list of the console's dashboard.
#include <string>
#include <utility>
#include <vector>

#include "http/stats.h"
#include "server/diskfree.h"
#include "server/procstats.h"
#include "server/reply.h"
#include "server/server.h"

namespace tarrow::server {

namespace {

using Kind = Exposition::Kind;

void addRoutes(Exposition& x, const Metrics& m) {
  // Every route is snapshotted once up front so that the request counts and histograms below come
  // from the same copy of each route's counters.
  std::vector<std::pair<const RouteMetrics*, RouteMetrics::Snapshot>> snaps;
  for (const auto& r : m.routes()) snaps.emplace_back(r.get(), r->snapshot());
  x.begin("tarrow_http_requests_total", "Requests answered, by route pattern, method and status.", Kind::counter);
  // One sample per route, method and status that has a nonzero count; the method's name is looked
  // up by its index in kMethods.
  for (const auto& [r, s] : snaps)
    for (size_t i = 0; i < s.series.size(); ++i)
      x.sample(double(s.counts[i]), {{"route", r->pattern()},
                                     {"method", std::string(RouteMetrics::kMethods[s.series[i].first])},
                                     {"status", std::to_string(s.series[i].second)}});
  x.begin("tarrow_http_request_duration_seconds", "Time from routing to the handler's return, by route pattern.",
          Kind::histogram);
  // Routes that never finished a request get no histogram series.
  for (const auto& [r, s] : snaps)
    if (s.observations > 0) x.histogram(s.buckets, s.sumSeconds, {{"route", r->pattern()}});
  x.begin("tarrow_http_requests_in_flight", "Requests being handled now, by route pattern.", Kind::gauge);
  // In-flight is read live rather than from the snapshot. A route appears if it has requests now
  // or has finished any; a route with neither is omitted.
  for (const auto& [r, s] : snaps)
    if (int64_t n = r->inFlight(); n > 0 || s.observations > 0) x.sample(double(n), {{"route", r->pattern()}});
}

void addTransport(Exposition& x, const Metrics& m) {
  auto& t = http::transportStats();
  x.begin("tarrow_http_request_body_bytes_total", "Request body bytes read by handlers.", Kind::counter)
      .sample(double(m.bodyBytesIn.load()));
  x.begin("tarrow_http_response_body_bytes_total", "Reply body bytes sent by handlers.", Kind::counter)
      .sample(double(m.bodyBytesOut.load()));
  // The three gauges are loaded one after another, so the remainder is clamped at zero. With 10
  // connections, 6 on HTTP/1.1 and 3 on h2, one is in handshake.
  int64_t all = t.connections.load(), h1 = t.http1.load(), h2 = t.http2.load();
  x.begin("tarrow_http_connections", "Open connections, by protocol (handshake: not negotiated yet).", Kind::gauge)
      .sample(double(h1), {{"protocol", "http/1.1"}})
      .sample(double(h2), {{"protocol", "h2"}})
      .sample(double(std::max<int64_t>(0, all - h1 - h2)), {{"protocol", "handshake"}});
  x.begin("tarrow_http_connections_limit", "Connections the server takes at most.", Kind::gauge)
      .sample(double(t.connectionsLimit.load()));
  x.begin("tarrow_http_handler_slots_in_use", "Handler slots in use.", Kind::gauge).sample(double(t.handlers.load()));
  x.begin("tarrow_http_handler_slots_limit", "Handler slots across the server.", Kind::gauge)
      .sample(double(t.handlersLimit.load()));
  // The array's size is tied to refusalKinds, so the list must have exactly that many names; each
  // name labels the refusal counter with the same index.
  static constexpr std::array<const char*, http::TransportStats::refusalKinds> kinds = {
      "per_address", "total_limit", "handler_limit", "reset_rate", "header_deadline", "idle_close"};
  x.begin("tarrow_http_refusals_total", "Connections or requests refused or closed early, by kind.", Kind::counter);
  for (size_t k = 0; k < kinds.size(); ++k) x.sample(double(t.refusals[k].load()), {{"kind", kinds[k]}});
}

void addProcess(Exposition& x) {
  // Figures the platform cannot give are 0 and are exposed as 0.
  processStats p = readProcessStats();
  x.begin("process_resident_memory_bytes", "Resident memory size in bytes.", Kind::gauge)
      .sample(double(p.residentBytes));
  x.begin("process_cpu_seconds_total", "User and system CPU time spent in seconds.", Kind::counter)
      .sample(p.cpuSeconds);
  x.begin("process_threads", "Threads of the process.", Kind::gauge).sample(double(p.threads));
  x.begin("process_open_fds", "Open file descriptors (handles on Windows).", Kind::gauge)
      .sample(double(p.openDescriptors));
  x.begin("process_start_time_seconds", "Start time of the process since 1970 in seconds.", Kind::gauge)
      .sample(p.startTime);
}

}  // namespace

void Server::handleMetrics(http::ResponseWriter& w, http::Request& r) {
  // Either an admin session or a monitoring token is enough; otherwise the reply is 401 and
  // nothing below runs.
  if (!isAdmin(r) && !monitorFromRequest(r)) return writeErr(w, 401, "monitoring token or admin login required");
  Exposition x;
  // A constant gauge of 1 whose only information is the version label.
  x.begin("tarrow_build_info", "The program's version.", Kind::gauge).sample(1, {{"version", cfg_.Version}});
  addRoutes(x, metrics_);
  addTransport(x, metrics_);
  x.begin("tarrow_transfers_in_progress", "Uploads and downloads of images and driver packs in progress.", Kind::gauge)
      .sample(double(transfers_.count(Transfers::Kind::upload)), {{"direction", "upload"}})
      .sample(double(transfers_.count(Transfers::Kind::download)), {{"direction", "download"}});

  // Holding the shared pointer keeps this store in use for the rest of the handler, even if the
  // current store is changed meanwhile.
  std::shared_ptr<store::Store> st = getStore();
  store::StoreStats stats = st->Stats();
  // Driver pack sizes are summed from the listing; used bytes are image bytes plus these.
  int64_t packBytes = 0;
  std::vector<protocol::DriverPack> packs = st->ListDrivers();
  for (const auto& p : packs) packBytes += p.SizeBytes;
  // Free and total space are 0 when they cannot be read, as the help texts state.
  volumeSpace space = diskFree(st->Dir());
  x.begin("tarrow_store_used_bytes", "Bytes of the catalogued images and driver packs.", Kind::gauge)
      .sample(double(stats.ImagesBytes + packBytes));
  x.begin("tarrow_store_free_bytes", "Bytes free to the server on the store's volume (0: unknown).", Kind::gauge)
      .sample(double(space.freeBytes));
  x.begin("tarrow_store_total_bytes", "Size of the store's volume in bytes (0: unknown).", Kind::gauge)
      .sample(double(space.totalBytes));
  x.begin("tarrow_images", "Catalogued images.", Kind::gauge).sample(double(stats.ImageCount));
  x.begin("tarrow_image_bytes", "Bytes of the catalogued images.", Kind::gauge).sample(double(stats.ImagesBytes));
  x.begin("tarrow_driver_packs", "Catalogued driver packs.", Kind::gauge).sample(double(packs.size()));
  x.begin("tarrow_driver_pack_bytes", "Bytes of the catalogued driver packs.", Kind::gauge).sample(double(packBytes));
  x.begin("tarrow_capture_sessions", "Direct-capture sessions open.", Kind::gauge).sample(double(activeCaptures()));

  x.begin("tarrow_auth_failed_logins_total", "Failed admin logins.", Kind::counter)
      .sample(double(auth_->failedLogins()));
  x.begin("tarrow_auth_lockouts_total", "Admin login lock-outs.", Kind::counter).sample(double(auth_->lockouts()));
  x.begin("tarrow_auth_wrong_codes_total", "Wrong access codes and monitoring tokens presented.", Kind::counter)
      .sample(double(auth_->wrongCodes()));
  addProcess(x);

  // no-store keeps caches from serving old figures; the whole text is built in memory and sent in
  // one write.
  w.header().set("Content-Type", kExpositionType);
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  w.write(x.text());
}

// Only upload and download transfers are listed here.
void Server::handleTransfers(http::ResponseWriter& w, http::Request&) {
  writeJSON(w, 200, transfers_.list({Transfers::Kind::upload, Transfers::Kind::download}));
}

// Captures, transfers, servicing jobs and store moves are gathered into one JSON object, each
// group under its own key.
void Server::handleJobs(http::ResponseWriter& w, http::Request&) {
  json::Value captures = json::Value::array();
  for (const captureSession& c : listCaptures()) {
    json::Object o;
    // created_by is left out when empty.
    o.put("id", c.ID).put("name", c.Name).putOmitEmpty("created_by", c.CreatedBy).putTime("expires_at", c.ExpiresAt);
    captures.push_back(o.take());
  }
  json::Object o;
  o.put("captures", captures);
  o.put("transfers", transfers_.list({Transfers::Kind::upload, Transfers::Kind::download}));
  o.put("servicing", transfers_.list({Transfers::Kind::servicing}));
  o.put("store_moves", transfers_.list({Transfers::Kind::storeMove}));
  writeJSON(w, 200, o.take());
}

}  // namespace tarrow::server
