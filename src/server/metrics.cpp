/*
 * Counts each route's requests in a flat table of relaxed atomics indexed by method and status,
 * with a duration histogram and a nanosecond sum beside it; snapshot copies the nonzero cells for
 * the exposition. Metrics owns every route's counters, and MeteredWriter and MeteredBody forward
 * to the wrapped writer or reader while adding successful byte counts to their own counter and the
 * server's totals. Exposition gathers library metric families: begin opens a family and sample or
 * histogram append to the most recent one, so begin must come first; text serializes them all.
 */
#include "server/metrics.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <limits>
#include <sstream>

namespace tarrow::server {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// The search stops before the last entry, "other", so a method not listed yields the end position,
// which is the index of "other": "TRACE" gives 7.
size_t methodIndex(std::string_view method) {
  auto it = std::find(RouteMetrics::kMethods.begin(), RouteMetrics::kMethods.end() - 1, method);
  return size_t(it - RouteMetrics::kMethods.begin());
}

}  // namespace

RouteMetrics::RouteMetrics(std::string pattern)
    : pattern_(std::move(pattern)), counts_(new std::atomic<uint64_t>[kMethods.size() * kStatuses]()) {}

void RouteMetrics::record(std::string_view method, int status, std::chrono::nanoseconds took) {
  // Out-of-range statuses are pinned to the nearest end: 42 counts as 100, 700 as 599.
  int s = std::clamp(status, kMinStatus, kMinStatus + kStatuses - 1);
  // Row-major cell: POST 404 is 2 * 500 + (404 - 100) = 1304.
  counts_[methodIndex(method) * kStatuses + size_t(s - kMinStatus)].fetch_add(1, kRelaxed);
  double seconds = std::chrono::duration<double>(took).count();
  // lower_bound finds the first bound not below the duration, so a value equal to a bound falls in
  // that bucket: 0.003 s gives index 3 (0.005). Anything over 300 s gives 14, the +Inf slot.
  size_t b = size_t(std::lower_bound(kBuckets.begin(), kBuckets.end(), seconds) - kBuckets.begin());
  buckets_[b].fetch_add(1, kRelaxed);
  // A negative duration adds nothing to the sum, though it is still counted in bucket 0.
  sumNanos_.fetch_add(uint64_t(std::max<int64_t>(0, took.count())), kRelaxed);
}

RouteMetrics::Snapshot RouteMetrics::snapshot() const {
  Snapshot s;
  for (size_t i = 0; i < kMethods.size() * kStatuses; ++i) {
    uint64_t n = counts_[i].load(kRelaxed);
    if (n == 0) continue;
    // Decodes the cell back: 1304 gives method 1304 / 500 = 2 and status 100 + 304 = 404. Empty
    // cells were skipped, so only combinations seen get a series.
    s.series.emplace_back(i / kStatuses, kMinStatus + int(i % kStatuses));
    s.counts.push_back(n);
  }
  for (size_t b = 0; b < buckets_.size(); ++b) {
    s.buckets[b] = buckets_[b].load(kRelaxed);
    // The observation count is the sum of the per-bucket counts read here, not a separate counter.
    s.observations += s.buckets[b];
  }
  s.sumSeconds = double(sumNanos_.load(kRelaxed)) / 1e9;
  return s;
}

// routes_ is declared before unrouted_, so it exists when addRoute runs here; the redirect
// counters are therefore also the first entry of routes().
Metrics::Metrics() : unrouted_(addRoute("(redirect)")) {}

// A pattern already present returns its existing counters. Pointers stay valid as the vector grows
// because each RouteMetrics sits in its own unique_ptr.
RouteMetrics* Metrics::addRoute(std::string pattern) {
  for (auto& r : routes_)
    if (r->pattern() == pattern) return r.get();
  routes_.push_back(std::make_unique<RouteMetrics>(std::move(pattern)));
  return routes_.back().get();
}

bool MeteredWriter::write(const char* data, size_t n) {
  bool ok = w_.write(data, n);
  // Only writes the wrapped writer accepted are counted, and none at all for a HEAD reply.
  if (ok && !head_) {
    bytes_.fetch_add(n, kRelaxed);
    m_.bodyBytesOut.fetch_add(n, kRelaxed);
  }
  return ok;
}

Result<size_t> MeteredBody::count(Result<size_t> got) {
  // Failed reads and reads of zero bytes leave both counts unchanged.
  if (got.ok() && *got > 0) {
    bytes_.fetch_add(*got, kRelaxed);
    m_.bodyBytesIn.fetch_add(*got, kRelaxed);
  }
  return got;
}

// ---- The text format ---------------------------------------------------------------------

struct Exposition::Impl {
  std::vector<prometheus::MetricFamily> families;
};

Exposition::Exposition() : impl_(std::make_unique<Impl>()) {}
Exposition::~Exposition() = default;

Exposition& Exposition::begin(std::string name, std::string help, Kind kind) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  // Any kind other than counter or gauge becomes a histogram family.
  f.type = kind == Kind::counter ? prometheus::MetricType::Counter
           : kind == Kind::gauge ? prometheus::MetricType::Gauge
                                 : prometheus::MetricType::Histogram;
  impl_->families.push_back(std::move(f));
  return *this;
}

namespace {

prometheus::ClientMetric withLabels(std::vector<std::pair<std::string, std::string>> labels) {
  prometheus::ClientMetric m;
  for (auto& [k, v] : labels) m.label.push_back({std::move(k), std::move(v)});
  return m;
}

}  // namespace

Exposition& Exposition::sample(double value, std::vector<std::pair<std::string, std::string>> labels) {
  prometheus::ClientMetric m = withLabels(std::move(labels));
  // Appends to the family last begun; begin must have been called before.
  auto& f = impl_->families.back();
  // Counter families fill the counter value; every other type gets the gauge value.
  if (f.type == prometheus::MetricType::Counter) m.counter.value = value;
  else m.gauge.value = value;
  f.metric.push_back(std::move(m));
  return *this;
}

Exposition& Exposition::histogram(const std::array<uint64_t, RouteMetrics::kBuckets.size() + 1>& buckets, double sum,
                                  std::vector<std::pair<std::string, std::string>> labels) {
  prometheus::ClientMetric m = withLabels(std::move(labels));
  // The snapshot holds per-bucket counts; the text format wants running totals, so counts 2, 3, 0,
  // ..., 1 become 2, 5, 5, ..., 6.
  uint64_t cumulative = 0;
  for (size_t b = 0; b < buckets.size(); ++b) {
    cumulative += buckets[b];
    // The slot after the last bound is the +Inf bucket.
    double bound = b < RouteMetrics::kBuckets.size() ? RouteMetrics::kBuckets[b] : std::numeric_limits<double>::infinity();
    m.histogram.bucket.push_back({cumulative, bound});
  }
  // The final running total equals the number of observations.
  m.histogram.sample_count = cumulative;
  m.histogram.sample_sum = sum;
  impl_->families.back().metric.push_back(std::move(m));
  return *this;
}

std::string Exposition::text() const {
  std::ostringstream out;
  // Families come out in the order they were begun.
  prometheus::TextSerializer().Serialize(out, impl_->families);
  return out.str();
}

}  // namespace tarrow::server
