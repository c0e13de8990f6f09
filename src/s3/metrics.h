// Server counters for a Prometheus scrape. Each thread counts into a shard of its own (relaxed
// atomic additions on cache lines no other thread writes: no lock, no allocation, no line
// moving between cores); a scrape sums the shards. Labels are fixed sets (operation names,
// status classes): never bucket names, keys or access keys.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace hollin::s3 {

// The operation labels; a name not in this list is counted as "Other".
inline constexpr std::array<std::string_view, 36> kMetricOperations = {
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
    "PutObject",
    "UploadPart",
    "CopyObject",
    "UploadPartCopy",
    "RenameObject",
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
  // One request whose client went away before its answer was through (a reset stream, a
  // closed connection): counted apart from the answered ones.
  void recordCancelled(std::string_view operation);
  void addBytesReceived(uint64_t n) { add(shard().bytesReceived, n); }
  void addBytesSent(uint64_t n) { add(shard().bytesSent, n); }
  void requestStarted() { add(shard().inFlight, 1); }
  void requestEnded() { add(shard().inFlight, -1); }
  void credentialHit(bool workerRing) { add(workerRing ? shard().ringHits : shard().mainHits, 1); }
  void credentialMiss() { add(shard().misses, 1); }
  void credentialReload() { add(shard().reloads, 1); }

  // Kept by the HTTP server while it serves.
  std::atomic<int64_t> openConnections{0};

  // The Prometheus text exposition (version 0.0.4) of every counter.
  std::string render() const;

 private:
  // Enough shards for the I/O threads and the blocking pool to count apart; threads beyond
  // that share shards, which stays correct, only slower.
  static constexpr size_t kShards = 16;

  struct OpCounters {
    std::array<std::atomic<uint64_t>, kClasses> byClass{};
    std::array<std::atomic<uint64_t>, kBuckets> latency{};
    std::atomic<uint64_t> latencyNanos{0};
    std::atomic<uint64_t> cancelled{0};
  };
  // One thread's counters, on cache lines of their own.
  struct alignas(64) Shard {
    std::array<OpCounters, kOps> ops{};
    std::atomic<uint64_t> bytesReceived{0};
    std::atomic<uint64_t> bytesSent{0};
    std::atomic<int64_t> inFlight{0};
    std::atomic<uint64_t> ringHits{0};
    std::atomic<uint64_t> mainHits{0};
    std::atomic<uint64_t> misses{0};
    std::atomic<uint64_t> reloads{0};
  };

  template <class T>
  static void add(std::atomic<T>& counter, std::type_identity_t<T> n) {
    counter.fetch_add(n, std::memory_order_relaxed);
  }
  // The calling thread's shard: threads take shards in turn on their first count.
  Shard& shard() {
    thread_local const size_t index = nextShard_.fetch_add(1, std::memory_order_relaxed) % kShards;
    return shards_[index];
  }
  // Every shard's value of one counter, summed.
  template <class T>
  T sum(std::atomic<T> Shard::*counter) const {
    T total = 0;
    for (const Shard& shard : shards_) {
      total += (shard.*counter).load(std::memory_order_relaxed);
    }
    return total;
  }

  inline static std::atomic<size_t> nextShard_{0};
  std::array<Shard, kShards> shards_{};
};

}  // namespace hollin::s3
