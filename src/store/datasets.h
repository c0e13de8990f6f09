// Where accounts and buckets live, and making those places exist: plain directories in
// folder mode, ZFS datasets (created with the zfs program, mounted by the mount daemon) in
// pool mode. Creating may run the zfs program, talk to the mount daemon and wait a second
// before one retry: those calls block, so server code must run them on a blocking pool,
// never on a network thread. No state between calls; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/command_runner.h"
#include "store/store_source.h"
#include "util/error.h"

namespace hollin::store {

// The fixed name of the store's top level.
inline constexpr std::string_view kStoreTop = "hollin";

// zpool/hollin, zpool/hollin/account or zpool/hollin/account/service, cleaned (the service
// is ignored without an account). Fails with "account name and service name must not
// contain \"..\" or \"/\"" before any path is built.
Result<std::string> buildAccountPath(std::string_view zpool, std::string_view accountName,
                                     std::string_view serviceName);

// The absolute directory of an account (service empty) or bucket: against the current
// directory in folder mode, "/" + dataset name in pool mode. Looks at nothing on disk; fails
// only for names buildAccountPath refuses.
Result<std::string> accountMountPath(const StoreSource& source, std::string_view accountName,
                                     std::string_view serviceName);

// Whether the directory accountMountPath gave is there. Fails with "Could not resolve bucket:
// %v" (lookup error, code ENOENT for a missing bucket) or "Could not resolve bucket: not a
// directory" (ENOTDIR).
Status checkAccountMountPoint(const std::string& path);

// accountMountPath, then checkAccountMountPoint. Fails with "Could not resolve
// bucket: %v" (lookup error, code ENOENT for a missing bucket) or "Could not resolve bucket:
// not a directory" (ENOTDIR).
Result<std::string> getAccountMountPoint(const StoreSource& source, std::string_view accountName,
                                         std::string_view serviceName);

// The program to run as zfs: $HOLLIN_ZFS when set and not empty, else "zfs".
std::string zfsProgram();

// Makes one dataset (pool mode: "zfs create NAME", then a mount request unless "/" + NAME
// exists, retried once after one second) or folder (folder mode: mkdir 0777, parent must
// exist). An existing dataset fails with EEXIST, a missing parent with ENOENT. Blocking.
Status queryCreateDataset(const StoreSource& source, const std::string& name);

// Folder mode: removes the folder and everything below it (a missing one is no error);
// output empty. Pool mode: "zfs destroy NAME" with the name exactly as given; a busy
// dataset fails with EBUSY, a name zfs refuses for its leading slash with EINVAL.
CommandOutcome queryDestroyDataset(const StoreSource& source, const std::string& name);

struct AccountDataset {
  std::string path;  // the folder path (folder mode) or "/" + dataset (pool mode)
  bool existedAlready = false;
};

// Makes the account's (service empty) or bucket's dataset, creating a missing account and
// top level first, at most one retry per level. An existing dataset sets existedAlready.
// Failures of the store itself (a parent that will not appear) carry EIO. Blocking.
Result<AccountDataset> maybeCreateAccountDataset(const StoreSource& source,
                                                 std::string_view accountName,
                                                 std::string_view serviceName);

// Names of the subdirectories of an account's directory (its buckets), in directory order;
// empty when it cannot be opened or the account name is not a plain name.
std::vector<std::string> listInnerAccountDatasets(const StoreSource& source,
                                                  std::string_view accountName);
// Names of the subdirectories of a directory; files are skipped; a read error stops at the
// entries read so far.
std::vector<std::string> getFolderNames(const std::string& path);

}  // namespace hollin::store
