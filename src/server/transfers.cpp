/*
 * Keeps a table of running jobs keyed by an id that starts at 1 and only grows, so the ordered map
 * lists them oldest first. track adds an entry and returns a move-only Tracker whose destructor
 * removes it. list copies the entries of the requested kinds, refreshing byte counts and rates
 * from the metered counters under the same lock.
 */
#include "server/transfers.h"

#include <algorithm>

#include "server/auth.h"
#include "server/metrics.h"

namespace tarrow::server {

namespace {

// The rate is measured over at least this long, between two listings.
constexpr std::chrono::milliseconds kRateWindow{1000};

}  // namespace

std::string_view kindName(Transfers::Kind k) {
  switch (k) {
    case Transfers::Kind::upload: return "upload";
    case Transfers::Kind::download: return "download";
    case Transfers::Kind::servicing: return "servicing";
    case Transfers::Kind::storeMove: return "store_move";
  }
  // Reached only for a value outside the four enumerators.
  return "";
}

json::Value toJSON(const Transfers::Entry& e) {
  json::Object o;
  // A transfer has a direction; the other jobs a kind.
  bool transfer = e.kind == Transfers::Kind::upload || e.kind == Transfers::Kind::download;
  o.put("id", std::to_string(e.ID)).put(transfer ? "direction" : "kind", kindName(e.kind)).putOmitEmpty("what", e.What);
  o.putOmitEmpty("item_id", e.ItemID).putOmitEmpty("item_name", e.ItemName).put("client", e.Client);
  o.putOmitEmpty("technician", e.Technician).put("bytes_done", e.BytesDone).put("total_bytes", e.TotalBytes);
  // The cast drops the fraction, so the rate is reported in whole bytes a second.
  o.putTime("started_at", e.StartedAt).put("rate_bytes_per_s", uint64_t(e.Rate));
  return o.take();
}

Transfers::Tracker Transfers::track(Kind kind, const http::ResponseWriter& w, http::Request& r, std::string what,
                                    std::string itemID, std::string itemName, uint64_t totalBytes) {
  slot s;
  s.entry = Entry{0, kind, std::move(what), std::move(itemID), std::move(itemName), clientKey(r.remoteAddr),
                  r.tech.value_or(""), 0, totalBytes, now(), 0};
  // Starting the sample at the start time lets the first listing report a rate since the start.
  s.sampledAt = s.entry.StartedAt;
  // The route table passes every request through a metered body and reply.
  if (kind == Kind::upload) {
    // If the cast fails, bytes stays null, so BytesDone and Rate stay 0 for this entry.
    if (auto* body = dynamic_cast<const MeteredBody*>(&r.body())) s.bytes = &body->counter();
  } else if (auto* mw = dynamic_cast<const MeteredWriter*>(&w)) {
    s.bytes = &mw->counter();
  }
  std::lock_guard lk(mu_);
  uint64_t id = next_++;
  s.entry.ID = id;
  slots_.emplace(id, std::move(s));
  return Tracker(this, id);
}

// No byte counter is attached here, so list reports BytesDone 0 and Rate 0.
Transfers::Tracker Transfers::track(Kind kind, const http::Request& r, std::string itemID) {
  slot s;
  s.entry = Entry{0, kind, {}, std::move(itemID), {}, clientKey(r.remoteAddr), r.tech.value_or(""), 0, 0, now(), 0};
  std::lock_guard lk(mu_);
  uint64_t id = next_++;
  s.entry.ID = id;
  slots_.emplace(id, std::move(s));
  return Tracker(this, id);
}

void Transfers::remove(uint64_t id) {
  std::lock_guard lk(mu_);
  slots_.erase(id);
}

std::vector<Transfers::Entry> Transfers::list(std::vector<Kind> kinds) const {
  Time t = now();
  std::lock_guard lk(mu_);
  std::vector<Entry> out;
  for (auto& [id, s] : slots_) {
    if (std::find(kinds.begin(), kinds.end(), s.entry.kind) == kinds.end()) continue;
    if (s.bytes) {
      uint64_t done = s.bytes->load(std::memory_order_relaxed);
      s.entry.BytesDone = done;
      auto since = t - s.sampledAt;
      // Example: 2,000,000 bytes listed 0.4 s after the start gives 5,000,000 a second, and the
      // sample stays put. At 1.5 s with 6,000,000 bytes it gives 4,000,000, and the sample moves
      // to 1.5 s. Listings in between keep the last rate.
      if (since >= kRateWindow || s.sampledAt == s.entry.StartedAt) {
        double secs = std::chrono::duration<double>(since).count();
        // Guards against dividing by zero when the listing falls on the start instant.
        if (secs > 0) s.entry.Rate = double(done - s.sampledBytes) / secs;
        if (since >= kRateWindow) s.sampledBytes = done, s.sampledAt = t;
      }
    }
    out.push_back(s.entry);
  }
  return out;
}

size_t Transfers::count(Kind kind) const {
  std::lock_guard lk(mu_);
  return size_t(std::count_if(slots_.begin(), slots_.end(), [&](const auto& s) { return s.second.entry.kind == kind; }));
}

}  // namespace tarrow::server
