// The central object of a process run: the data source, the shared pools and caches, the
// HTTP client and the log settings. Fields are set before serving starts and only read
// afterwards, except the pools (lock-free) and the credential caches (which lock themselves).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "accounts/larder_access.h"
#include "s3/answers/server_log.h"
#include "s3/auth/credential_cache.h"
#include "s3/http_client.h"
#include "s3/http_types.h"
#include "s3/metrics.h"
#include "store/store_source.h"
#include "util/buffer_pool.h"
#include "util/lockless_stack.h"

namespace hollin::s3 {

// S3's bounds on sizes: an object, and the body of one PUT or part.
inline constexpr int64_t kMaxObjectBytes = int64_t{5} << 40;     // 5 TiB
inline constexpr int64_t kMaxSinglePutBytes = int64_t{5} << 30;  // 5 GiB

// zpool and shouldUseFolderAsPool come from StoreSource, and the log destinations from
// ServerLogSinks, so a Larder can be handed to the store and logging functions directly.
struct Larder : store::StoreSource, ServerLogSinks {
  util::BufferPool bufferPool;  // 1 MiB buffers for answers and stream copies
  bool shouldPassthroughS3ClientErrors = false;
  // Remote commands, proxying and server-to-server copies; set by whoever makes the Larder
  // (null in-process).
  std::shared_ptr<HttpClient> proxyClient;

  // The main credential and publication caches and the per-worker key rings; safe from any
  // thread (credential_cache.h). Look-ups fill them, so they serve a const Larder too.
  mutable CredentialCache credentials;

  // Null unless metrics are enabled; then every network request is counted and the scrape
  // must carry metricsToken as its bearer token.
  std::unique_ptr<Metrics> metrics;
  std::string metricsToken;
  // Domains under which "<bucket>.<domain>" hosts address buckets (lower-case); empty: path
  // style only.
  std::vector<std::string> virtualHostDomains;
  // The largest object the server stores (HOLLIN_MAX_OBJECT_SIZE, at most kMaxObjectBytes);
  // one PUT or part takes at most the smaller of this and kMaxSinglePutBytes.
  int64_t maxObjectSize = kMaxObjectBytes;
  int64_t maxSinglePutSize() const { return std::min(maxObjectSize, kMaxSinglePutBytes); }

  // What the credential look-ups read and fill: the caches, the credential file of this
  // store, the log and the counters.
  CredentialLookup credentialLookup() const {
    return CredentialLookup{credentials, *this, *this, metrics.get()};
  }

  // The HTTP entry, called once per request on that connection's task (front/serve_http.cpp):
  // chooses the request's door once (operator endpoints, the "larder-action: invalidate"
  // reload, CORS preflight, browser form upload, publication, signed request) and serves the
  // S3 doors through a pooled ServerWriter, answering their failures at one point.
  void serveHttp(ResponseWriter& writer, Request& request);
};

// A new Larder for the data source (a pool name or a folder path, or empty).
std::unique_ptr<Larder> initLarderObject(std::string_view dataSource);

// Sets the largest object the server stores from a setting's text: a number of bytes, with an
// optional unit KiB, MiB, GiB or TiB (any case), from 1 byte to kMaxObjectBytes. Fails with a
// message naming the text and the bounds, leaving the Larder as it was.
Status setMaxObjectSize(Larder& larder, std::string_view text);

}  // namespace hollin::s3
