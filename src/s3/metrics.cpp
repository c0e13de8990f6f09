/*
 * Counts finished and cancelled requests per operation and renders all counters as text for a
 * scrape. Recording touches one shard with relaxed atomic additions, while render adds up the
 * shards without stopping the writers. A scrape under load is therefore not one consistent
 * snapshot: a request may already show in one counter and not yet in another.
 */
#include "s3/metrics.h"

#include <cstdio>

namespace hollin::s3 {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// snprintf returns the length the full text would have, so the append is capped at the 255
// characters actually in the buffer. A longer text would be cut and lose its final newline,
// running into the next line; keep names and help texts short.
void appendLine(std::string& out, const char* format, auto... values) {
  char line[256];
  const int n = std::snprintf(line, sizeof line, format, values...);
  if (n > 0) {
    out.append(line, std::min(static_cast<size_t>(n), sizeof line - 1));
  }
}

std::string boundText(double bound) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", bound);
  return text;
}

}  // namespace

// The last slot collects every name not found before it, including the empty name of a request
// that was never routed. Unknown names thus cannot add new label values.
size_t Metrics::operationIndex(std::string_view name) {
  for (size_t i = 0; i + 1 < kOps; ++i) {
    if (kMetricOperations[i] == name) {
      return i;
    }
  }
  return kOps - 1;
}

void Metrics::recordRequest(std::string_view operation, int status,
                            std::chrono::nanoseconds elapsed) {
  OpCounters& op = shard().ops[operationIndex(operation)];
  // Status 0 means no status was recorded, which counts as a 200.
  if (status == 0) {
    status = 200;
  }
  // Index 0 stands for 1xx and index 4 for 5xx, so 404 gives 4 - 1 = 3. Values below 100 go to
  // index 4 directly, as 0 - 1 would wrap around in size_t; values from 600 up are capped there
  // too.
  const size_t statusClass = status < 100 ? 4 : std::min<size_t>(status / 100, 5) - 1;
  op.byClass[statusClass].fetch_add(1, kRelaxed);
  const double seconds = std::chrono::duration<double>(elapsed).count();
  size_t bucket = 0;
  // Bounds are inclusive: a time equal to a bound stays in that bucket, and one above the last
  // bound lands in the extra bucket rendered as "+Inf". Each request is stored in a single bucket;
  // render makes the counts cumulative.
  while (bucket < kLatencyBounds.size() && seconds > kLatencyBounds[bucket]) {
    ++bucket;
  }
  op.latency[bucket].fetch_add(1, kRelaxed);
  // A negative duration is added as 0, since the cast to unsigned would turn it into a huge
  // number.
  op.latencyNanos.fetch_add(static_cast<uint64_t>(elapsed.count() > 0 ? elapsed.count() : 0),
                            kRelaxed);
}

// Touches neither the status classes nor the latency histogram, so a cancelled request appears in
// those only if recordRequest is called for it as well.
void Metrics::recordCancelled(std::string_view operation) {
  shard().ops[operationIndex(operation)].cancelled.fetch_add(1, kRelaxed);
}

std::string Metrics::render() const {
  std::string out;
  out.reserve(32 * 1024);
  out += "# HELP hollin_requests_total S3 requests answered, by operation and status class.\n";
  out += "# TYPE hollin_requests_total counter\n";
  for (size_t i = 0; i < kOps; ++i) {
    for (size_t c = 0; c < kClasses; ++c) {
      uint64_t n = 0;
      for (const Shard& shard : shards_) {
        n += shard.ops[i].byClass[c].load(kRelaxed);
      }
      // Combinations never seen are left out, which keeps the output short.
      if (n > 0) {
        // The name is a string_view and need not end in a null byte, hence the explicit length.
        // The class index is printed plus one, so index 3 reads "4xx".
        appendLine(out, "hollin_requests_total{operation=\"%.*s\",status=\"%zuxx\"} %llu\n",
                   static_cast<int>(kMetricOperations[i].size()), kMetricOperations[i].data(),
                   c + 1, static_cast<unsigned long long>(n));
      }
    }
  }
  out +=
      "# HELP hollin_requests_cancelled_total S3 requests whose client went away before "
      "the answer was through, by operation.\n";
  out += "# TYPE hollin_requests_cancelled_total counter\n";
  for (size_t i = 0; i < kOps; ++i) {
    uint64_t n = 0;
    for (const Shard& shard : shards_) {
      n += shard.ops[i].cancelled.load(kRelaxed);
    }
    if (n > 0) {
      appendLine(out, "hollin_requests_cancelled_total{operation=\"%.*s\"} %llu\n",
                 static_cast<int>(kMetricOperations[i].size()), kMetricOperations[i].data(),
                 static_cast<unsigned long long>(n));
    }
  }
  out += "# HELP hollin_request_duration_seconds Time from request head to answer sent.\n";
  out += "# TYPE hollin_request_duration_seconds histogram\n";
  for (size_t i = 0; i < kOps; ++i) {
    uint64_t cumulative = 0;
    // The shards are read once into local counts, and every bucket line and the total below come
    // from this copy.
    std::array<uint64_t, kBuckets> counts{};
    uint64_t nanos = 0;
    for (const Shard& shard : shards_) {
      for (size_t b = 0; b < kBuckets; ++b) {
        counts[b] += shard.ops[i].latency[b].load(kRelaxed);
      }
      nanos += shard.ops[i].latencyNanos.load(kRelaxed);
    }
    for (size_t b = 0; b < kBuckets; ++b) {
      cumulative += counts[b];
    }
    // Here cumulative is simply the operation's total; with no requests its whole histogram is
    // skipped.
    if (cumulative == 0) {
      continue;
    }
    const auto name = kMetricOperations[i];
    const int len = static_cast<int>(name.size());
    uint64_t running = 0;
    for (size_t b = 0; b < kBuckets; ++b) {
      // Each "le" line includes all smaller buckets: stored counts 2, 1, 0 are printed as 2, 3, 3.
      running += counts[b];
      const std::string le = b < kLatencyBounds.size() ? boundText(kLatencyBounds[b]) : "+Inf";
      appendLine(out, "hollin_request_duration_seconds_bucket{operation=\"%.*s\",le=\"%s\"} %llu\n",
                 len, name.data(), le.c_str(), static_cast<unsigned long long>(running));
    }
    appendLine(out, "hollin_request_duration_seconds_sum{operation=\"%.*s\"} %.9f\n", len,
               name.data(), static_cast<double>(nanos) / 1e9);
    // After the loop running equals the "+Inf" bucket, so the two agree even when requests are
    // recorded during the scrape.
    appendLine(out, "hollin_request_duration_seconds_count{operation=\"%.*s\"} %llu\n", len,
               name.data(), static_cast<unsigned long long>(running));
  }
  // All three lines pass through one appendLine call, so the name, used three times, and the help
  // text share its 255 characters.
  auto single = [&](const char* name, const char* type, const char* help, long long value) {
    appendLine(out, "# HELP %s %s\n# TYPE %s %s\n%s %lld\n", name, help, name, type, name, value);
  };
  single("hollin_received_bytes_total", "counter", "Request body bytes read.",
         static_cast<long long>(sum(&Shard::bytesReceived)));
  single("hollin_sent_bytes_total", "counter", "Response body bytes written.",
         static_cast<long long>(sum(&Shard::bytesSent)));
  single("hollin_open_connections", "gauge", "Client connections open now.",
         static_cast<long long>(openConnections.load(kRelaxed)));
  single("hollin_requests_in_flight", "gauge", "Requests being served now.",
         static_cast<long long>(sum(&Shard::inFlight)));
  // Two series share this one header, which single would have repeated for each of them.
  out += "# HELP hollin_credential_cache_hits_total Access keys found without a reload.\n";
  out += "# TYPE hollin_credential_cache_hits_total counter\n";
  appendLine(out, "hollin_credential_cache_hits_total{cache=\"worker\"} %llu\n",
             static_cast<unsigned long long>(sum(&Shard::ringHits)));
  appendLine(out, "hollin_credential_cache_hits_total{cache=\"main\"} %llu\n",
             static_cast<unsigned long long>(sum(&Shard::mainHits)));
  single("hollin_credential_cache_misses_total", "counter", "Access keys not found in the caches.",
         static_cast<long long>(sum(&Shard::misses)));
  single("hollin_credential_cache_reloads_total", "counter",
         "Credential file loads into the main cache.",
         static_cast<long long>(sum(&Shard::reloads)));
  return out;
}

}  // namespace hollin::s3
