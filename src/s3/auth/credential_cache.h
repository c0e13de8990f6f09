// The main credential and publication caches of the Larder, rebuilt from the credential file,
// and the per-worker rings of recently resolved keys in front of them. Safe from any thread: a
// rebuild swaps the maps under the cache's own mutex; each ring is used by one lookup at a
// time.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "accounts/larder_access.h"
#include "store/store_source.h"
#include "util/error.h"
#include "util/lockless_stack.h"

namespace hollin::s3 {

class Metrics;
struct ServerLogSinks;

// The credential keys of every record of one access key, in the order met.
struct AtLeastOneString {
  std::string first;
  std::vector<std::string> extra;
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
  int64_t ctimeNanos = 0;  // the change time: what network file systems keep reliably
  uint64_t inode = 0;
  std::chrono::steady_clock::time_point at{};
};

// The main caches: three maps replaced together by a rebuild, never changed in place, so a
// snapshot stays consistent for as long as its holder keeps it. Safe from any thread.
class CredentialCache {
 public:
  struct Maps {
    std::shared_ptr<const CredsCacheMap> creds;
    std::shared_ptr<const AccountCacheMap> accounts;
    std::shared_ptr<const PublicationsMap> publications;  // null until the first rebuild
  };

  // The current maps.
  Maps snapshot() const;
  // Swaps in a rebuild's maps and advances the generation, so rings filled earlier are
  // cleared when next pulled; empties the pool of rings.
  void install(Maps maps);
  // The generation of the current maps.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // The credential file as the last reload attempt saw it.
  CredsFileStamp lastReload() const;
  void setLastReload(const CredsFileStamp& stamp);

  // When (steady clock) the credential file was last compared with the cache's stamp.
  std::chrono::steady_clock::time_point lastCheck() const;
  void setLastCheck(std::chrono::steady_clock::time_point at);

  // Held by an invalidation reload, so concurrent ones wait and then find the cache fresh.
  [[nodiscard]] std::unique_lock<std::mutex> serializeInvalidation() {
    return std::unique_lock(invalidateMutex_);
  }

  // The pool of per-worker rings; a lookup pulls one and pushes it back.
  util::LocklessLinkedStack<std::unique_ptr<LruKeyCache>>& rings() { return rings_; }

 private:
  mutable std::mutex mutex_;  // guards the three maps and lastReload_
  std::shared_ptr<const CredsCacheMap> creds_ = std::make_shared<CredsCacheMap>();
  std::shared_ptr<const AccountCacheMap> accounts_ = std::make_shared<AccountCacheMap>();
  std::shared_ptr<const PublicationsMap> publications_;
  std::atomic<uint64_t> generation_{0};
  CredsFileStamp lastReload_;
  std::atomic<int64_t> lastCheckNanos_{0};
  std::mutex invalidateMutex_;
  util::LocklessLinkedStack<std::unique_ptr<LruKeyCache>> rings_;
};

// What the look-ups below read and fill, borrowed for the call: the Larder hands out its own
// (Larder::credentialLookup).
struct CredentialLookup {
  CredentialCache& cache;
  const store::StoreSource& store;  // where the credential file lives
  const ServerLogSinks& log;
  Metrics* metrics = nullptr;  // reloads, hits and misses are counted when set
};

// A credential key and its account record; either may be empty.
struct KeyAndAccount {
  std::string key;
  std::shared_ptr<const accounts::LarderAccess> account;
};

// The shortest time between two reloads caused by misses while the credential file stays
// unchanged, so a flood of unknown keys cannot make every request parse the file.
inline constexpr std::chrono::milliseconds kMissReloadInterval{1000};

// Rebuilds the three maps from the credential file and swaps them in; empties the pool of
// rings. A load failure or a record without "access" or "secret" ("Access and/or secret keys
// were missing for entry \"%s\"") is returned and leaves everything as it was.
Status refreshMainCache(const CredentialLookup& lookup);

// The shortest time between two reloads asked for by "larder-action: invalidate" while the
// credential file stays unchanged: the request is unauthenticated, so a loop of them must
// not turn into a loop of file parses. A changed file is reloaded at once.
inline constexpr std::chrono::milliseconds kInvalidateInterval{1000};

// refreshMainCache, unless the credential file is unchanged since the last reload and that
// was less than kInvalidateInterval ago; concurrent callers share one reload. Returns
// whether it reloaded.
Result<bool> refreshStaleMainCache(const CredentialLookup& lookup);

// The longest a lookup trusts the cache without looking at the credential file: a change made
// by a command or another server sharing the store (a revocation among them) holds here
// within this time, without an invalidate.
inline constexpr std::chrono::milliseconds kRevalidateInterval{1000};

// The next credential key of access key accountName not in attemptedKeys (which may be null)
// with its account; adds the key to attemptedKeys. Both look-ups first reload the credential
// file when it changed and was last compared more than kRevalidateInterval ago, and on a miss
// reload it once more (only when it changed or kMissReloadInterval has passed since the last
// reload); they fail with "Credential lookup failed for key \"%s\"".
Result<KeyAndAccount> findAnotherKeyForAccount(const CredentialLookup& lookup,
                                               std::string_view accountName,
                                               std::set<std::string>* attemptedKeys);

// The account of the first of the ","-separated credential keys that names one.
Result<KeyAndAccount> resolveAccountFromKey(const CredentialLookup& lookup, std::string_view key);

// The publication whose root (without leading and trailing "/") is name, else the one at root "/"
// when name is not empty; null when none. Revalidates the cache first.
std::shared_ptr<const accounts::Publication> getLivePublication(const CredentialLookup& lookup,
                                                                std::string_view name);

}  // namespace hollin::s3
