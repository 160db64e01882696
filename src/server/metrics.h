// The server's own counters for monitoring: requests by route pattern, method and
// status with their durations, request and reply body bytes, and the metered writer
// and body reader through which every request passes so that transfers can be
// watched while they run. The Prometheus text exposition of these and of the
// transport's and the process's figures is in exposition (metrics.cpp).
//
// Labels are route patterns ("/api/v1/images/{id}") and fixed words, never a raw path
// or other client-chosen text: the number of series is bounded by the route table.
//
// Thread-safety: the route table of counters is built once (before serving) and is
// constant afterwards; every counter is an atomic updated with relaxed ordering, so
// the request path takes no lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace tarrow::server {

// The counters of one route (or of the requests redirected before routing).
class RouteMetrics {
 public:
  // Methods are counted under these names; any other as "other".
  static constexpr std::array<std::string_view, 8> kMethods = {"GET",    "HEAD",    "POST",  "PUT",
                                                               "DELETE", "PATCH", "OPTIONS", "other"};
  // Statuses 100 to 599; anything else is counted as 599.
  static constexpr int kMinStatus = 100, kStatuses = 500;
  // Upper bounds of the duration histogram, in seconds (then +Inf).
  static constexpr std::array<double, 14> kBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                      0.1,    0.25,  0.5,    1,     5,    30,    300};

  explicit RouteMetrics(std::string pattern);

  const std::string& pattern() const { return pattern_; }
  void record(std::string_view method, int status, std::chrono::nanoseconds took);
  void enter() { inFlight_.fetch_add(1, std::memory_order_relaxed); }
  void leave() { inFlight_.fetch_sub(1, std::memory_order_relaxed); }
  int64_t inFlight() const { return inFlight_.load(std::memory_order_relaxed); }

  // A copy of the counts, for the exposition.
  struct Snapshot {
    std::vector<std::pair<size_t, int>> series;  // (method index, status) with a count
    std::vector<uint64_t> counts;                // of each series
    std::array<uint64_t, kBuckets.size() + 1> buckets{};  // per bucket, not cumulative
    double sumSeconds = 0;
    uint64_t observations = 0;
  };
  Snapshot snapshot() const;

 private:
  const std::string pattern_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // kMethods x kStatuses
  std::array<std::atomic<uint64_t>, kBuckets.size() + 1> buckets_{};
  std::atomic<uint64_t> sumNanos_{0};
  std::atomic<int64_t> inFlight_{0};
};

// The server's request counters. Routes are added while the route table is built.
class Metrics {
 public:
  Metrics();
  // The counters of a route pattern (one for every method of the pattern); the
  // pointer stays valid for the life of the object. Not thread-safe: only while the
  // route table is built.
  RouteMetrics* addRoute(std::string pattern);
  // Requests answered before they reached a route (a redirect to the clean path).
  RouteMetrics& unrouted() { return *unrouted_; }
  const std::vector<std::unique_ptr<RouteMetrics>>& routes() const { return routes_; }

  std::atomic<uint64_t> bodyBytesIn{0};   // request body bytes handlers read
  std::atomic<uint64_t> bodyBytesOut{0};  // reply body bytes handlers sent

 private:
  std::vector<std::unique_ptr<RouteMetrics>> routes_;
  RouteMetrics* unrouted_;
};

// Passes a reply through, counting the body bytes sent (none for HEAD) into the
// server's total and its own count, which a transfer in progress reads.
class MeteredWriter : public http::ResponseWriter {
 public:
  MeteredWriter(http::ResponseWriter& w, bool head, Metrics& m) : w_(w), head_(head), m_(m) {}
  http::Headers& header() override { return w_.header(); }
  void writeHeader(int status) override { w_.writeHeader(status); }
  bool write(const char* data, size_t n) override;
  bool flush() override { return w_.flush(); }
  int status() const override { return w_.status(); }
  uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
  const std::atomic<uint64_t>& counter() const { return bytes_; }

  // The route that took the request (set by the route's own wrapper); null when the
  // request was answered before routing.
  RouteMetrics* route = nullptr;

 private:
  http::ResponseWriter& w_;
  bool head_;
  Metrics& m_;
  std::atomic<uint64_t> bytes_{0};
};

// Passes a request body through, counting the bytes read.
class MeteredBody : public http::BodyReader {
 public:
  MeteredBody(http::BodyReader& b, Metrics& m) : b_(b), m_(m) {}
  Result<size_t> read(char* buf, size_t n) override { return count(b_.read(buf, n)); }
  Result<size_t> fill(char* buf, size_t n) override { return count(b_.fill(buf, n)); }
  Result<size_t> fillAhead(char* buf, size_t n, char* next) override { return count(b_.fillAhead(buf, n, next)); }
  void reclaim() override { b_.reclaim(); }
  void refuse() override { b_.refuse(); }
  const std::atomic<uint64_t>& counter() const { return bytes_; }
  http::BodyReader& inner() const { return b_; }

 private:
  Result<size_t> count(Result<size_t> got);
  http::BodyReader& b_;
  Metrics& m_;
  std::atomic<uint64_t> bytes_{0};
};

// The Prometheus text format (version 0.0.4) of a set of metric families: kept as a
// small builder over the library's serializer so that callers name each series once.
class Exposition {
 public:
  Exposition();
  ~Exposition();
  enum class Kind { counter, gauge, histogram };
  // Starts a family; the samples that follow belong to it.
  Exposition& begin(std::string name, std::string help, Kind kind);
  Exposition& sample(double value, std::vector<std::pair<std::string, std::string>> labels = {});
  Exposition& histogram(const std::array<uint64_t, RouteMetrics::kBuckets.size() + 1>& buckets, double sum,
                        std::vector<std::pair<std::string, std::string>> labels);
  std::string text() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The content type of the exposition.
inline constexpr char kExpositionType[] = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace tarrow::server
