// The central object of a process run: the data source, the shared pools and caches, the
// HTTP client and the log settings. Fields are set before serving starts and only read
// afterwards, except the pools (lock-free) and the caches (guarded by mainCacheMtx).
#pragma once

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
#include "log/log_writer.h"
#include "log/sys_logger.h"
#include "s3/http_types.h"
#include "store/store_source.h"
#include "util/buffer_pool.h"
#include "util/lockless_stack.h"

namespace hollin::s3 {

// The credential keys of every record of one access key, in the order met.
struct AtLeastOneString {
  std::string First;
  std::vector<std::string> Extra;
};

// A per-worker ring of recently resolved credential keys (credential_cache.cpp). generation
// is the main cache's generation it was filled under; an older one is cleared on reuse.
struct LruKeyCache {
  static constexpr int kSlots = 64;
  std::array<std::string, kSlots> keys;
  std::array<std::shared_ptr<const accounts::LarderAccess>, kSlots> values;
  int cur = 0;
  uint64_t generation = 0;
};

using CredsCacheMap =
    std::unordered_map<std::string, std::shared_ptr<const accounts::LarderAccess>>;
using AccountCacheMap = std::unordered_map<std::string, AtLeastOneString>;
using PublicationsMap =
    std::unordered_map<std::string, std::shared_ptr<const accounts::Publication>>;

// What the credential file looked like at the last reload attempt, to spare misses a reload.
struct CredsFileStamp {
  bool known = false;
  int64_t size = -1;
  int64_t mtimeNanos = 0;
  uint64_t inode = 0;
  std::chrono::steady_clock::time_point at{};
};

// zpool and shouldUseFolderAsPool come from StoreSource, so a Larder can be handed to the
// store functions directly.
struct Larder : store::StoreSource {
  util::BufferPool bufferPool;                // 1 MiB buffers for answers and stream copies
  std::unique_ptr<log::SysLogger> sysLogger;  // null when the system log cannot be used
  std::string authLog;                        // "", "syslog" or a file path
  // Writes log lines off the request path; declared after sysLogger, which it uses.
  std::unique_ptr<log::LogWriter> logWriter;
  bool shouldPassthroughS3ClientErrors = false;

  // The main credential cache (credential_cache.cpp): the three maps are replaced together
  // under mainCacheMtx, never changed in place; lastCredsReload_ is guarded by it too.
  mutable std::mutex mainCacheMtx;
  std::shared_ptr<const CredsCacheMap> mainCredsCacheMap_ = std::make_shared<CredsCacheMap>();
  std::shared_ptr<const AccountCacheMap> mainAccountCacheMap_ = std::make_shared<AccountCacheMap>();
  std::shared_ptr<const PublicationsMap> publicationsMap_;  // null until the first rebuild
  std::atomic<uint64_t> mainCacheGeneration{0};
  CredsFileStamp lastCredsReload_;
  std::mutex invalidateMtx;  // one reload at a time for invalidation requests
  util::LocklessLinkedStack<std::unique_ptr<LruKeyCache>> lruKeyPool;

  // The HTTP entry, called once per request on that connection's task (serve_http.cpp):
  // the "larder-action: invalidate" reload, or the S3 router through a pooled ServerWriter.
  void ServeHTTP(ResponseWriter& writer, Request& request);
};

// A new Larder for the data source (a pool name or a folder path, or empty).
std::unique_ptr<Larder> initLarderObject(std::string_view dataSource);

}  // namespace hollin::s3
