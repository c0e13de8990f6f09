// Start-up checks of a local store: the zfs program in pool mode, and the store's top level,
// made when the credential file is missing. Blocking (may run zfs and wait for the mount
// daemon); call before serving, or from a blocking pool. Safe from any thread.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "store/store_source.h"
#include "util/error.h"
#include "util/json.h"
#include "util/params.h"

namespace hollin::store {

// The credential file in the store's top level.
inline constexpr std::string_view kCredentialFileName = "hollin-keys.json";
inline constexpr std::string_view kBannerLine = "Quenwell Hollin 0.6.5";

// The store's top directory (F/hollin, or /P/hollin) and the credential file in it.
std::string storeTopDirectory(const StoreSource& source);
std::string credentialFilePath(const StoreSource& source);

// Looks the zfs program up in PATH; fails with "%v\n%s": the lookup error and "If there's an
// alternate ZFS binary, try setting the HOLLIN_ZFS environment variable".
Status checkZfsExists();

// Pool mode only: fails with "A ZFS pool must not contain forward slashes \"%s\"\n" for a
// pool name with a slash, and with the install hint (two lines) when zfs is not found.
Status validateZfs(const StoreSource& source);

// Run before every local command: validates zfs in pool mode, reads the credential file and,
// when it is missing, unreadable or empty, makes the top level (an existing one is fine).
// Returns the file's JSON object, or nothing when it could not be read. Fails with the
// validation or creation error (a missing folder fails with the "despite being at the top
// level." message).
Result<std::optional<util::Json>> ensureZfsPoolSetup(const StoreSource& source);

struct AdminSource {
  StoreSource source;  // copy into a Larder: it derives from StoreSource
  std::string pool;    // the --zpool value, or empty
  std::string folder;  // the --folder value, or empty
};

// The store of an administration command: exactly one of --zpool and --folder (a remote
// fails with "Admin and www commands cannot be run against a remote origin"), checked with
// ensureZfsPoolSetup; when that fails the banner line goes to `out` and its error is
// returned.
Result<AdminSource> getAdminSource(const util::ParamsMap& params, std::ostream& out);

}  // namespace hollin::store
