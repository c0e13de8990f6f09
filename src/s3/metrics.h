// Server counters for a Prometheus scrape. Recording is relaxed atomic additions only (no
// lock, no allocation), so the request path pays a few uncontended increments. Labels are
// fixed sets (operation names, status classes): never bucket names, keys or access keys.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace hollin::s3 {

// The operation labels; a name not in this list is counted as "Other".
inline constexpr std::array<std::string_view, 32> kMetricOperations = {
    "ListBuckets",
    "CreateBucket",
    "DeleteBucket",
    "HeadBucket",
    "ListObjects",
    "ListObjectVersions",
    "ListMultipartUploads",
    "BatchDeleteObjects",
    "GetObject",
    "HeadObject",
    "GetObjectAttributes",
    "UploadMaybeMulti",
    "DeleteObject",
    "CreateMultipartUpload",
    "CompleteMultipartUpload",
    "AbortMultipartUpload",
    "ListParts",
    "GetAcl",
    "PutAcl",
    "PutBucketCors",
    "GetBucketCors",
    "DeleteBucketCors",
    "PostObject",
    "CorsPreflight",
    "GetLocation",
    "GetVersioning",
    "Refused",
    "Unauthenticated",
    "Publication",
    "Proxy",
    "Invalidate",
    "Other",
};

// Upper bounds of the latency histogram, in seconds; the last bucket is +Inf.
inline constexpr std::array<double, 13> kLatencyBounds = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 10};

class Metrics {
 public:
  static constexpr size_t kOps = kMetricOperations.size();
  static constexpr size_t kClasses = 5;  // 1xx .. 5xx
  static constexpr size_t kBuckets = kLatencyBounds.size() + 1;

  // The label index of an operation name; "Other" for unknown names.
  static size_t operationIndex(std::string_view name);

  // One finished request: its operation, status (0 counts as 200) and duration.
  void recordRequest(std::string_view operation, int status, std::chrono::nanoseconds elapsed);
  void addBytesReceived(uint64_t n) { bytesReceived_.fetch_add(n, std::memory_order_relaxed); }
  void addBytesSent(uint64_t n) { bytesSent_.fetch_add(n, std::memory_order_relaxed); }
  void requestStarted() { inFlight_.fetch_add(1, std::memory_order_relaxed); }
  void requestEnded() { inFlight_.fetch_sub(1, std::memory_order_relaxed); }
  void credentialHit(bool workerRing) {
    (workerRing ? ringHits_ : mainHits_).fetch_add(1, std::memory_order_relaxed);
  }
  void credentialMiss() { misses_.fetch_add(1, std::memory_order_relaxed); }
  void credentialReload() { reloads_.fetch_add(1, std::memory_order_relaxed); }

  // Kept by the HTTP server while it serves.
  std::atomic<int64_t> openConnections{0};

  // The Prometheus text exposition (version 0.0.4) of every counter.
  std::string render() const;

 private:
  // Cache-line apart, so the two I/O threads do not bounce one line between them.
  struct alignas(64) OpCounters {
    std::array<std::atomic<uint64_t>, kClasses> byClass{};
    std::array<std::atomic<uint64_t>, kBuckets> latency{};
    std::atomic<uint64_t> latencyNanos{0};
  };
  std::array<OpCounters, kOps> ops_{};
  alignas(64) std::atomic<uint64_t> bytesReceived_{0};
  alignas(64) std::atomic<uint64_t> bytesSent_{0};
  alignas(64) std::atomic<int64_t> inFlight_{0};
  alignas(64) std::atomic<uint64_t> ringHits_{0};
  std::atomic<uint64_t> mainHits_{0};
  std::atomic<uint64_t> misses_{0};
  std::atomic<uint64_t> reloads_{0};
};

}  // namespace hollin::s3
