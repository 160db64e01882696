#include "server/scrub.h"

#include <algorithm>
#include <map>

#include "server/server.h"
#include "util/fsutil.h"
#include "util/json.h"
#include "util/log.h"
#include "util/stop_sleep.h"

namespace tarrow::server {

namespace {

// A file the scrub could not check now (changed under it, being serviced, a read
// error) is tried again after this long.
constexpr auto kRetryAfter = std::chrono::minutes(10);
// The longest the scrub sleeps before it looks at the catalogs again (a store change
// or a restore may bring files that are overdue).
constexpr auto kLongestSleep = std::chrono::minutes(1);

// The non-negative number `key` of `cfg`, or nothing (a warning for any other value).
std::optional<double> numberSetting(const json::Value& cfg, const char* key) {
  auto it = cfg.find(key);
  if (it == cfg.end() || it->is_null()) return std::nullopt;
  if (!it->is_number() || it->get<double>() < 0) {
    logf("WARNING: config.json: \"{}\" must be a number of at least 0; the default is used", key);
    return std::nullopt;
  }
  return it->get<double>();
}

const char* kindName(store::FileKind k) { return k == store::FileKind::Image ? "image" : "driver pack"; }

}  // namespace

scrubSettings loadScrubSettings(const std::string& dataDir) {
  scrubSettings s;
  Result<std::string> text = readFile(joinPath(dataDir, "config.json"));
  if (!text) return s;
  Result<json::Value> cfg = json::decode(*text);
  if (!cfg || !cfg->is_object()) return s;  // the store location's reader reports it
  if (auto days = numberSetting(*cfg, "scrub_interval_days"))
    s.interval = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(*days * 86400));
  if (auto mib = numberSetting(*cfg, "scrub_rate_mib_s"); mib && *mib > 0)
    s.bytesPerSecond = std::max<int64_t>(1, static_cast<int64_t>(*mib * (1 << 20)));
  return s;
}

protocol::ScrubStatus scrubStatusOf(const std::vector<store::VerifyDue>& files, int64_t corrupt,
                                    std::chrono::nanoseconds interval, Time at) {
  protocol::ScrubStatus st;
  st.Corrupt = corrupt;
  for (const store::VerifyDue& f : files) {
    if (f.verifiedAt) {
      if (!st.LastRun || *f.verifiedAt > *st.LastRun) st.LastRun = f.verifiedAt;
      if (*f.verifiedAt >= at - interval) ++st.Checked;
    }
    const Time due = std::max(at, f.hashedAt + interval);
    if (!st.NextDue || due < *st.NextDue) st.NextDue = due;
  }
  return st;
}

void Server::backgroundChecks(std::stop_token stop) {
  // The metadata of images stored before it was kept, or put in place by a restore.
  getStore()->ReadMissingWimInfo(stop);
  if (!scrub_.on()) return;

  std::shared_ptr<store::Store> st;
  std::map<std::pair<store::FileKind, std::string>, Time> retryAt;  // files not checkable just now
  const store::ReadPace pace{scrub_.bytesPerSecond, stop};
  while (!stop.stop_requested()) {
    if (std::shared_ptr<store::Store> cur = getStore(); cur != st) {
      st = std::move(cur);  // a new store: its own files, none to hold back
      retryAt.clear();
      st->ReadMissingWimInfo(stop);
    }
    const Time t = now();
    std::optional<store::VerifyDue> next;
    for (store::VerifyDue& f : st->DueForVerification(t - scrub_.interval)) {
      auto held = retryAt.find({f.kind, f.id});
      if (held != retryAt.end() && held->second > t) continue;
      next = std::move(f);
      break;
    }
    if (!next) {
      Time wake = t + kLongestSleep;
      if (auto due = scrubStatusOf(st->Verifications(), 0, scrub_.interval, t).NextDue; due && *due > t)
        wake = std::min(wake, *due);
      for (const auto& [key, at] : retryAt)
        if (at > t) wake = std::min(wake, at);
      (void)sleepUntil(std::chrono::system_clock::now() + (wake - t), stop);
      continue;
    }
    Error e = next->kind == store::FileKind::Image ? st->VerifyImage(next->id, pace).error()
                                                   : st->VerifyDriver(next->id, pace).error();
    if (e.is(store::ErrStopped)) return;
    if (e) {
      if (!e.is(store::ErrImageNotFound) && !e.is(store::ErrDriverPackNotFound))
        logf("scrub: {} {} not verified now, tried again later: {}", kindName(next->kind), next->id, e.message());
      retryAt[{next->kind, next->id}] = t + kRetryAfter;
    }
  }
}

}  // namespace tarrow::server
