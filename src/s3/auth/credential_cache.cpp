/*
 * Finds the account behind an access key or a credential key, and the publication behind a name,
 * from maps built out of the store's credential file. An account lookup first compares the file
 * with its last stamp, then searches a small ring borrowed from a pool, then a snapshot of the
 * shared maps, and on a miss may reload the file and search once more. A reload builds new maps
 * aside and installs them together, raising a generation number that makes rings filled earlier
 * invalid. The file check must therefore come before the ring is pulled.
 */
#include "s3/auth/credential_cache.h"

#include <sys/stat.h>

#include "accounts/account_records.h"
#include "accounts/credential_file.h"
#include "accounts/web_folder.h"
#include "s3/answers/server_log.h"
#include "s3/metrics.h"
#include "util/format.h"
#include "util/strings.h"

namespace hollin::s3 {
namespace {

// Logs the end mark from its destructor, so every return path of the enclosing function gets one.
// It keeps a reference and a view: the log sinks and the tag must outlive it.
struct EndMark {
  const ServerLogSinks& log;
  std::string_view tag;
  ~EndMark() { debugCurrentTime(log, nullptr, tag); }
};

// A set known flag means that a stamp was taken, not that the file exists. When stat fails, size,
// times and inode keep their defaults, so two stamps of a missing file compare equal and it counts
// as unchanged until it appears.
CredsFileStamp stampCredentialFile(const store::StoreSource& source) {
  CredsFileStamp stamp;
  stamp.known = true;
  stamp.at = std::chrono::steady_clock::now();
  struct stat info {};
  if (::stat(accounts::credentialFilePath(source).c_str(), &info) == 0) {
    stamp.size = info.st_size;
    // Widened to 64 bits before multiplying: 5 s and 20 ns become 5'000'000'020.
    stamp.mtimeNanos = int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    stamp.ctimeNanos = int64_t(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
    stamp.inode = info.st_ino;
  }
  return stamp;
}

// Compares neither the time of stamping nor the known flag, so callers test known themselves. The
// change time catches an edit whose modification time was set back, the inode a file renamed over
// the old one.
bool sameFile(const CredsFileStamp& a, const CredsFileStamp& b) {
  return a.size == b.size && a.mtimeNanos == b.mtimeNanos && a.ctimeNanos == b.ctimeNanos &&
         a.inode == b.inode;
}

// A record that is no object, a missing name and a value that is no string all give an empty
// string, which rebuildMainCache treats as a missing key.
std::string stringProperty(const util::Json& record, const char* name) {
  if (record.is_object()) {
    auto it = record.find(name);
    if (it != record.end() && it->is_string()) {
      return it->get<std::string>();
    }
  }
  return {};
}

// Pulls a ring, clearing it when a rebuild happened since it was filled, so no record that
// a rebuild removed or replaced is ever answered from it.
std::unique_ptr<LruKeyCache> pullCache(CredentialCache& credentials) {
  // Read before the pull and before any snapshot the caller takes. If a rebuild lands in between,
  // the ring carries the older number and is cleared at its next pull; reading it later could
  // stamp old records as current.
  const uint64_t generation = credentials.generation();
  auto pulled = credentials.rings().Pull();
  std::unique_ptr<LruKeyCache> cache = pulled ? std::move(*pulled) : nullptr;
  if (!cache) {
    cache = std::make_unique<LruKeyCache>();
  } else if (cache->generation != generation) {
    *cache = LruKeyCache{};
  }
  cache->generation = generation;
  return cache;
}

// Pushes the ring back; one pulled during a rebuild comes back stamped old and is cleared on
// its next pull.
struct PooledCache {
  CredentialCache& credentials;
  std::unique_ptr<LruKeyCache> cache;
  explicit PooledCache(CredentialCache& c) : credentials(c), cache(pullCache(c)) {}
  ~PooledCache() {
    // An exception leaving a destructor would end the process.
    try {
      credentials.rings().Push(std::move(cache));
    } catch (...) {
      // Out of memory for a node: the ring is dropped, a later lookup makes a new one.
    }
  }
  void remember(const KeyAndAccount& found) {
    // Slots are overwritten in turn, from kSlots - 1 back to 0. A hit does not move its slot, so
    // the age that counts is that of insertion, not of last use.
    cache->cur = (cache->cur + 1) % LruKeyCache::kSlots;
    cache->keys[cache->cur] = found.key;
    cache->values[cache->cur] = found.account;
  }
};

bool isCredentialKeyShape(std::string_view piece) {
  if (piece.size() != 64) {
    return false;
  }
  for (char c : piece) {
    // The cast matters: isxdigit is undefined for a negative char, which a byte above 127 can be.
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// Unchanged file and a reload within `interval`: reading it again cannot find anything new.
bool isCacheStale(const CredentialLookup& lookup, std::chrono::milliseconds interval) {
  const CredsFileStamp now = stampCredentialFile(lookup.store);
  const CredsFileStamp last = lookup.cache.lastReload();
  // An unchanged file whose last reload is exactly interval old already counts as stale. A failed
  // reload counts as a reload here, since its stamp is recorded too.
  return !last.known || !sameFile(last, now) || now.at - last.at >= interval;
}

}  // namespace

// The three pointers are copied under one lock, so they come from the same rebuild. Callers then
// read the maps without the lock, and a snapshot keeps its maps alive after a later install.
CredentialCache::Maps CredentialCache::snapshot() const {
  std::lock_guard lock(mutex_);
  return Maps{creds_, accounts_, publications_};
}

void CredentialCache::install(Maps maps) {
  {
    std::lock_guard lock(mutex_);
    creds_ = std::move(maps.creds);
    accounts_ = std::move(maps.accounts);
    publications_ = std::move(maps.publications);
    // Raised after the maps are replaced and still under the lock: whoever sees the new number and
    // then takes a snapshot gets the new maps.
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  // Frees the idle rings and the account records they hold. Rings in use at this moment are not
  // reached; the generation check deals with those when they are pulled again.
  while (rings_.Pull()) {
  }
}

CredsFileStamp CredentialCache::lastReload() const {
  std::lock_guard lock(mutex_);
  return lastReload_;
}

void CredentialCache::setLastReload(const CredsFileStamp& stamp) {
  std::lock_guard lock(mutex_);
  lastReload_ = stamp;
}

std::chrono::steady_clock::time_point CredentialCache::lastCheck() const {
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(lastCheckNanos_.load(std::memory_order_acquire)));
}

void CredentialCache::setLastCheck(std::chrono::steady_clock::time_point at) {
  lastCheckNanos_.store(at.time_since_epoch().count(), std::memory_order_release);
}

namespace {

// When the credential file was last compared more than kRevalidateInterval ago, compares its
// size, times and inode with those of the last reload and reloads when they differ.
// Concurrent callers wait for the one check in progress. Before the first reload it does
// nothing (the first lookup's miss loads the file).
void revalidateMainCache(const CredentialLookup& lookup) {
  const auto now = std::chrono::steady_clock::now();
  if (now - lookup.cache.lastCheck() < kRevalidateInterval) {
    return;
  }
  const auto serial = lookup.cache.serializeInvalidation();
  // Whoever held the lock before may have checked already.
  if (std::chrono::steady_clock::now() - lookup.cache.lastCheck() < kRevalidateInterval) {
    return;
  }
  const CredsFileStamp last = lookup.cache.lastReload();
  const CredsFileStamp current = stampCredentialFile(lookup.store);
  // Set before the reload, so a reload that fails is not tried again by the next lookup but at the
  // earliest after kRevalidateInterval.
  lookup.cache.setLastCheck(current.at);
  if (!last.known || sameFile(last, current)) {
    return;
  }
  // A failed reload keeps the cache as it was and is logged by the reload itself.
  (void)refreshMainCache(lookup);
}

}  // namespace

// False means nothing was read because the cache was fresh, true that a reload succeeded.
Result<bool> refreshStaleMainCache(const CredentialLookup& lookup) {
  // Concurrent requests wait for the one reload in progress and then find the cache fresh.
  const auto serial = lookup.cache.serializeInvalidation();
  if (!isCacheStale(lookup, kInvalidateInterval)) {
    return false;
  }
  if (auto refreshed = refreshMainCache(lookup); !refreshed) {
    return std::unexpected(refreshed.error());
  }
  return true;
}

namespace {

// A publication whose web folder is the store, lies inside it or holds it would serve the
// credential file and every account's objects: it is left out, and said so.
void dropPublicationsOfTheStore(const CredentialLookup& lookup, accounts::LarderAccess& account) {
  std::erase_if(account.publications, [&](const accounts::Publication& publication) {
    auto valid = accounts::validateWebFolder(lookup.store, publication.webFolder);
    if (!valid) {
      logServerMessage(
          lookup.log, nullptr, "refreshMainCache", "", log::kError, log::kError,
          log::LogMessage::format("The publication \"%s\" of the account \"%s\" is not "
                                  "served: %s",
                                  publication.root.empty() ? "/" : publication.root, account.access,
                                  valid.error().message));
    }
    return !valid;
  });
}

// Works on maps of its own until the install at the end. One bad entry fails the whole reload, and
// the previous maps stay in service.
Status rebuildMainCache(const CredentialLookup& lookup) {
  // Taken before the file is read: a change made during the read then differs from the stamp and
  // causes another reload. A stamp taken afterwards could pass off unread content as loaded.
  const CredsFileStamp stamp = stampCredentialFile(lookup.store);
  // Recorded before the outcome is known, so revalidateMainCache does not reread a broken file
  // until it changes; a missed lookup may retry sooner or later, by kMissReloadInterval.
  lookup.cache.setLastReload(stamp);
  lookup.cache.setLastCheck(stamp.at);
  auto all = accounts::queryLoadAllCreds(lookup.store);
  if (!all) {
    return std::unexpected(all.error());
  }
  auto creds = std::make_shared<CredsCacheMap>();
  auto accountsMap = std::make_shared<AccountCacheMap>();
  auto publications = std::make_shared<PublicationsMap>();
  for (const auto& [key, record] : all->items()) {
    const std::string access = stringProperty(record, "access");
    const std::string secret = stringProperty(record, "secret");
    if (access.empty() || secret.empty()) {
      return fail(util::formatText("Access and/or secret keys were missing for entry \"%s\"", key));
    }
    auto parsed = accounts::parseAccountParams(nullptr, access, secret, record);
    if (!parsed) {
      return std::unexpected(parsed.error());
    }
    dropPublicationsOfTheStore(lookup, *parsed);
    auto account = std::make_shared<const accounts::LarderAccess>(std::move(*parsed));
    (*creds)[key] = account;
    // Several entries may share an access key. If K1 and K2 both have "alice", in that order,
    // first is K1 and extra holds K2.
    auto [entry, inserted] = accountsMap->try_emplace(access);
    if (inserted) {
      entry->second.first = key;
    } else {
      entry->second.extra.push_back(key);
    }
    for (const auto& publication : account->publications) {
      // "blog", "/blog" and "/blog/" name one publication.
      const size_t start = publication.root.find_first_not_of('/');
      const size_t end = publication.root.find_last_not_of('/');
      // For "/blog/" start is 1 and end is 4, giving "blog". A root of slashes alone or an empty
      // one becomes "", the entry getLivePublication falls back to. When two publications share a
      // name, the later one replaces the earlier.
      std::string root =
          start == std::string::npos ? "" : publication.root.substr(start, end - start + 1);
      (*publications)[root] = std::make_shared<const accounts::Publication>(publication);
    }
  }
  lookup.cache.install({std::move(creds), std::move(accountsMap), std::move(publications)});
  if (lookup.metrics) {
    lookup.metrics->credentialReload();
  }
  return {};
}

}  // namespace

Status refreshMainCache(const CredentialLookup& lookup) {
  debugCurrentTime(lookup.log, nullptr, "refreshMainCache start");
  EndMark end{lookup.log, "refreshMainCache end"};
  Status rebuilt = rebuildMainCache(lookup);
  if (!rebuilt) {
    // Every account of the store may be out of service: never a quiet line.
    logServerMessage(lookup.log, nullptr, "refreshMainCache", "", log::kError, log::kError,
                     log::LogMessage(rebuilt.error()));
  }
  return rebuilt;
}

namespace {

// Calls retriever; on a miss reloads the credential file once (only when the file changed or
// kMissReloadInterval has passed since the last reload) and calls it again.
Result<KeyAndAccount> tryFromL2OrMainTwice(const CredentialLookup& lookup,
                                           const std::function<KeyAndAccount()>& retriever) {
  // At most two rounds. The retriever must take a new snapshot on each call, or the second round
  // would search the maps from before the reload.
  for (int call = 0;; ++call) {
    KeyAndAccount found = retriever();
    if (lookup.metrics) {
      const bool hit = !found.key.empty() && found.account;
      // Only the first round is counted: an account found after the reload is one miss and no hit.
      if (hit && call == 0) {
        lookup.metrics->credentialHit(false);
      } else if (!hit && call == 0) {
        lookup.metrics->credentialMiss();
      }
    }
    if (!found.key.empty() && found.account) {
      if (wantsDebug(found.account.get())) {
        logServerMessage(lookup.log, found.account.get(), "tryFromL2OrMainTwice", "", log::kDebug,
                         log::kDebug,
                         log::LogMessage::format(call == 0 ? "L2: found \"%s\",\"%s\"\n"
                                                           : "Miss: found \"%s\",\"%s\"\n",
                                                 found.key, found.account->access));
      }
      return found;
    }
    auto lookupFailed = [&] {
      return fail(util::formatText("Credential lookup failed for key \"%s\"", found.key));
    };
    if (call > 0) {
      return lookupFailed();
    }
    // Without this test, every request with an unknown key would read the whole file again.
    if (!isCacheStale(lookup, kMissReloadInterval)) {
      return lookupFailed();
    }
    if (auto refreshed = refreshMainCache(lookup); !refreshed) {
      return std::unexpected(refreshed.error());
    }
  }
}

}  // namespace

// Repeated calls with the same set walk through the account's keys. With K1 and K2 for "alice",
// two calls return one each and the third fails, leaving a set that is not empty, by which
// determineS3SecretKey knows that the access key exists. With a null set nothing is skipped.
Result<KeyAndAccount> findAnotherKeyForAccount(const CredentialLookup& lookup,
                                               std::string_view accountName,
                                               std::set<std::string>* attemptedKeys) {
  debugCurrentTime(lookup.log, nullptr, "findAnotherKeyForAccount start");
  EndMark end{lookup.log, "findAnotherKeyForAccount end"};
  revalidateMainCache(lookup);
  auto attempted = [&](const std::string& key) {
    return attemptedKeys && attemptedKeys->contains(key);
  };

  PooledCache pooled(lookup.cache);
  LruKeyCache& cache = *pooled.cache;
  for (int i = 0; i < LruKeyCache::kSlots; ++i) {
    if (attempted(cache.keys[i])) {
      continue;
    }
    if (cache.values[i] && cache.values[i]->access == accountName) {
      if (attemptedKeys) {
        attemptedKeys->insert(cache.keys[i]);
      }
      if (lookup.metrics) {
        lookup.metrics->credentialHit(true);
      }
      return KeyAndAccount{cache.keys[i], cache.values[i]};
    }
  }

  auto found = tryFromL2OrMainTwice(lookup, [&]() -> KeyAndAccount {
    const CredentialCache::Maps maps = lookup.cache.snapshot();
    KeyAndAccount result;
    auto it = maps.accounts->find(std::string(accountName));
    if (it == maps.accounts->end()) {
      return result;
    }
    if (!attempted(it->second.first)) {
      result.key = it->second.first;
    } else {
      for (const auto& extra : it->second.extra) {
        if (!attempted(extra)) {
          result.key = extra;
          break;
        }
      }
    }
    if (!result.key.empty()) {
      auto account = maps.creds->find(result.key);
      if (account != maps.creds->end()) {
        result.account = account->second;
      }
    }
    return result;
  });
  if (found) {
    if (attemptedKeys) {
      attemptedKeys->insert(found->key);
    }
    pooled.remember(*found);
  }
  return found;
}

// Takes a list separated by commas and skips empty pieces: "a,,b" gives "a" and "b". The ring is
// searched for all pieces before the maps, so a later piece held in the ring wins over an earlier
// one found only in the maps.
Result<KeyAndAccount> resolveAccountFromKey(const CredentialLookup& lookup, std::string_view key) {
  debugCurrentTime(lookup.log, nullptr, "resolveAccountFromKey start");
  EndMark end{lookup.log, "resolveAccountFromKey end"};
  revalidateMainCache(lookup);
  std::vector<std::string> pieces;
  for (auto& piece : util::split(key, ",")) {
    if (!piece.empty()) {
      pieces.push_back(std::move(piece));
    }
  }

  PooledCache pooled(lookup.cache);
  LruKeyCache& cache = *pooled.cache;
  for (const auto& piece : pieces) {
    // Other shapes skip the ring but are still looked up in the maps below.
    if (!isCredentialKeyShape(piece)) {
      continue;
    }
    for (int i = 0; i < LruKeyCache::kSlots; ++i) {
      if (cache.values[i] && cache.keys[i] == piece) {
        return KeyAndAccount{piece, cache.values[i]};
      }
    }
  }

  auto found = tryFromL2OrMainTwice(lookup, [&]() -> KeyAndAccount {
    const CredentialCache::Maps maps = lookup.cache.snapshot();
    KeyAndAccount result;
    for (const auto& piece : pieces) {
      // Set before the search, so a failure names the last piece tried; the missing account marks
      // it as a miss.
      result.key = piece;
      auto it = maps.creds->find(piece);
      if (it != maps.creds->end()) {
        result.account = it->second;
        break;
      }
    }
    return result;
  });
  if (found) {
    pooled.remember(*found);
  }
  return found;
}

// The name must come without outer slashes, as the map's keys are stored. An unknown name falls
// back to the publication at "", and null is returned when there is none. A miss here does not
// reload the file.
std::shared_ptr<const accounts::Publication> getLivePublication(const CredentialLookup& lookup,
                                                                std::string_view name) {
  revalidateMainCache(lookup);
  // Holding this pointer keeps the map, and the iterator into it, valid if a reload installs
  // another one meanwhile.
  const std::shared_ptr<const PublicationsMap> publications = lookup.cache.snapshot().publications;
  if (!publications) {
    return nullptr;
  }
  auto it = publications->find(std::string(name));
  if (it == publications->end() && !name.empty()) {
    it = publications->find("");
  }
  return it == publications->end() ? nullptr : it->second;
}

}  // namespace hollin::s3
