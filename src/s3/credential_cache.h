// The main credential and publication caches of the Larder, rebuilt from the credential file,
// and the per-worker rings of recently resolved keys in front of them. Safe from any thread: a
// rebuild swaps the maps under mainCacheMtx; each ring is used by one lookup at a time.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "accounts/larder_access.h"
#include "s3/larder.h"
#include "util/error.h"

namespace hollin::s3 {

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
Status refreshMainCache(Larder& larder);

// The shortest time between two reloads asked for by "larder-action: invalidate" while the
// credential file stays unchanged: the request is unauthenticated, so a loop of them must
// not turn into a loop of file parses. A changed file is reloaded at once.
inline constexpr std::chrono::milliseconds kInvalidateInterval{1000};

// refreshMainCache, unless the credential file is unchanged since the last reload and that
// was less than kInvalidateInterval ago; concurrent callers share one reload. Returns
// whether it reloaded.
Result<bool> refreshStaleMainCache(Larder& larder);

// Calls retriever; on a miss reloads the credential file once (only when the file changed or
// kMissReloadInterval has passed since the last reload) and calls it again. Fails with
// "Credential lookup failed for key \"%s\"".
Result<KeyAndAccount> tryFromL2OrMainTwice(Larder& larder,
                                           const std::function<KeyAndAccount()>& retriever);

// The next credential key of access key accountName not in attemptedKeys (which may be null)
// with its account; adds the key to attemptedKeys.
Result<KeyAndAccount> findAnotherKeyForAccount(Larder& larder, std::string_view accountName,
                                               std::set<std::string>* attemptedKeys);

// The account of the first of the ","-separated credential keys that names one.
Result<KeyAndAccount> resolveAccountFromKey(Larder& larder, std::string_view key);

// The publication whose root (without leading "/") is name, else the one at root "/" when
// name is not empty; null when none.
std::shared_ptr<const accounts::Publication> getLivePublication(const Larder& larder,
                                                                std::string_view name);

}  // namespace hollin::s3
