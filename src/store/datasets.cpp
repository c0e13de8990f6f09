/*
 * Turns account and service names into paths, and creates, checks, lists or destroys what lies
 * there, as folders or ZFS datasets depending on shouldUseFolderAsPool. Errno codes steer the
 * creation: both the folder and the zfs branch report EEXIST or ENOENT, and
 * maybeCreateAccountDataset reads these to accept what exists or to create the parent first. The
 * text of zfs failures is therefore translated before it reaches that decision.
 */
#include "store/datasets.h"

#include <chrono>
#include <cstdlib>
#include <errno.h>
#include <thread>
#include <unistd.h>

#include "store/fs_ops.h"
#include "store/mount_request.h"
#include "store/paths.h"
#include "util/format.h"
#include "util/strings.h"

namespace hollin::store {
namespace {

constexpr std::string_view kAlreadyExists = "dataset already exists";
constexpr std::string_view kParentMissing = "parent does not exist";
constexpr std::string_view kBusy = "pool or dataset is busy";
constexpr std::string_view kLeadingSlash = "leading slash in name";

// The zfs program reports only text: its failure becomes an errno here, the one place that
// reads it, so that callers decide on codes.
Status classifyZfsFailure(Status status) {
  // A failure that already carries a code keeps it; the text is consulted only when the code is 0.
  if (status || status.error().code != 0) {
    return status;
  }
  // The phrases are lower case and matched at the end, so case and trailing white space must go
  // first: "cannot create 'p/a': dataset already exists" becomes EEXIST. Text that matches no
  // phrase keeps code 0, which the callers here pass on as a plain failure.
  const std::string reason = util::toLower(util::trimSpace(status.error().message));
  if (reason.ends_with(kAlreadyExists)) {
    status.error().code = EEXIST;
  } else if (reason.ends_with(kParentMissing)) {
    status.error().code = ENOENT;
  } else if (reason.ends_with(kBusy)) {
    status.error().code = EBUSY;
  } else if (reason.ends_with(kLeadingSlash)) {
    status.error().code = EINVAL;
  }
  return status;
}

std::string currentDirectory() {
  std::string buf(4096, '\0');
  // getcwd reports ERANGE when the path and its terminator do not fit, so the buffer doubles, from
  // 4096 to 8192 and so on. Any other error falls back to the relative ".".
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) {
      return ".";
    }
    buf.resize(buf.size() * 2);
  }
  // Cuts off the zero fill behind the path; otherwise text appended later would land after
  // embedded null characters.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

Status createFolder(const std::string& path) {
  // The folder is made first and the checks below only explain a failure. Of two callers racing
  // for one path, one succeeds and the other gets EEXIST, which checking beforehand could not
  // ensure. Other causes, such as missing permission, are returned unchanged.
  auto made = makeDir(path, 0777);
  if (made) {
    return {};
  }
  if (pathExists(path)) {
    return fail(util::formatText("folder create %s: dataset already exists", path), EEXIST);
  }
  if (!pathExists(parentPath(path))) {
    return fail(util::formatText("folder create %s: parent does not exist", path), ENOENT);
  }
  return made;
}

Status createPoolDataset(const std::string& name) {
  const std::string mountPoint = "/" + name;
  if (pathExists(mountPoint)) {
    return fail(util::formatText("stat %s: dataset already exists", name), EEXIST);
  }
  const Status created = classifyZfsFailure(runCommand(zfsProgram(), {"create", name}).status);
  // EEXIST from zfs is not final here. The mount point was absent a moment ago, so the dataset may
  // exist without being mounted, and the mount request below can still turn this into success.
  if (!created && created.error().code != EEXIST) {
    return created;
  }
  // When the directory is there by now, no mount request is needed; the result is what zfs said,
  // either success or EEXIST.
  if (pathExists(mountPoint)) {
    return created;
  }
  if (auto mounted = sendMountRequest(name); mounted) {
    return mounted;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Status mounted = sendMountRequest(name);
  // A daemon that cannot be reached is no missing parent and no existing dataset.
  if (!mounted && (mounted.error().code == ENOENT || mounted.error().code == EEXIST)) {
    // These two codes steer maybeCreateAccountDataset: ENOENT would make it create the parent, and
    // EEXIST would make it report the dataset as present although the mount failed.
    mounted.error().code = EIO;
  }
  return mounted;
}

}  // namespace

Result<std::string> buildAccountPath(std::string_view zpool, std::string_view accountName,
                                     std::string_view serviceName) {
  // Both names are checked even when the account is empty and the service goes unused. The test
  // finds ".." anywhere, so "a..b" is refused as well.
  for (std::string_view name : {accountName, serviceName}) {
    if (name.find("..") != std::string_view::npos || name.find('/') != std::string_view::npos) {
      return fail("account name and service name must not contain \"..\" or \"/\"", EINVAL);
    }
  }
  if (accountName.empty()) {
    return joinPath({zpool, kStoreTop});
  }
  return joinPath({zpool, kStoreTop, accountName, serviceName});
}

Result<std::string> accountMountPath(const StoreSource& source, std::string_view accountName,
                                     std::string_view serviceName) {
  auto built = buildAccountPath(source.zpool, accountName, serviceName);
  if (!built) {
    return std::unexpected(built.error());
  }
  // joinPath has cleaned it already.
  if (source.shouldUseFolderAsPool) {
    // With zpool "data", account "a" and current directory "/srv", folder mode gives
    // "/srv/data/hollin/a"; pool mode gives "/data/hollin/a" wherever the process runs.
    return built->starts_with('/') ? std::move(*built) : joinPath({currentDirectory(), *built});
  }
  return built->starts_with('/') ? std::move(*built) : cleanPath("/" + *built);
}

Status checkAccountMountPoint(const std::string& path) {
  auto info = statPath(path);
  if (!info) {
    return fail(util::formatText("Could not resolve bucket: %v", info.error()), info.error().code);
  }
  if (!S_ISDIR(info->st_mode)) {
    return fail("Could not resolve bucket: not a directory", ENOTDIR);
  }
  return {};
}

Result<std::string> getAccountMountPoint(const StoreSource& source, std::string_view accountName,
                                         std::string_view serviceName) {
  auto path = accountMountPath(source, accountName, serviceName);
  if (!path) {
    return path;
  }
  if (auto checked = checkAccountMountPoint(*path); !checked) {
    return std::unexpected(checked.error());
  }
  return path;
}

std::string zfsProgram() {
  const char* value = std::getenv("HOLLIN_ZFS");
  return value != nullptr && *value != '\0' ? std::string(value) : std::string("zfs");
}

Status queryCreateDataset(const StoreSource& source, const std::string& name) {
  return source.shouldUseFolderAsPool ? createFolder(name) : createPoolDataset(name);
}

CommandOutcome queryDestroyDataset(const StoreSource& source, const std::string& name) {
  if (source.shouldUseFolderAsPool) {
    return CommandOutcome{"", removeAll(name)};
  }
  CommandOutcome destroyed = runCommand(zfsProgram(), {"destroy", name});
  destroyed.status = classifyZfsFailure(std::move(destroyed.status));
  return destroyed;
}

// Tries the wanted level first and climbs only on ENOENT. For account "a" and service "b" in an
// empty pool, the bucket fails, then the account, then the top level is made; each waiting call
// then retries its own level. The recursion is at most three calls deep, because every step up
// drops one name.
Result<AccountDataset> maybeCreateAccountDataset(const StoreSource& source,
                                                 std::string_view accountName,
                                                 std::string_view serviceName) {
  auto built = buildAccountPath(source.zpool, accountName, serviceName);
  if (!built) {
    return std::unexpected(built.error());
  }
  AccountDataset result;
  result.path = source.shouldUseFolderAsPool ? *built : "/" + *built;
  for (int attempt = 1;; ++attempt) {
    Status created = queryCreateDataset(source, *built);
    if (created) {
      return result;
    }
    // A dataset made by someone else in the meantime also ends here, so concurrent creators of one
    // bucket both get its path.
    if (created.error().code == EEXIST) {
      result.existedAlready = true;
      return result;
    }
    if (created.error().code != ENOENT) {
      return std::unexpected(created.error());
    }
    // The parent was reported as made or present after the first attempt, so a second ENOENT would
    // only repeat. EIO keeps callers from taking it for an ordinary missing parent.
    if (attempt >= 2) {
      return fail(
          "Unexpected error when creating a dataset: the parent dataset still does not exist, "
          "after apparently creating it successfully.",
          EIO);
    }
    // The top level has no parent this function can create; without this exit the call below would
    // recurse with the same empty names forever.
    if (accountName.empty()) {
      return fail(
          "Unexpected error when creating a dataset: the parent dataset does not exist, "
          "despite being at the top level.",
          EIO);
    }
    auto parent = serviceName.empty() ? maybeCreateAccountDataset(source, "", "")
                                      : maybeCreateAccountDataset(source, accountName, "");
    if (!parent) {
      return std::unexpected(parent.error());
    }
  }
}

std::vector<std::string> listInnerAccountDatasets(const StoreSource& source,
                                                  std::string_view accountName) {
  auto built = buildAccountPath(source.zpool, accountName, "");
  if (!built) {
    return {};
  }
  return getFolderNames(source.shouldUseFolderAsPool ? *built : "/" + *built);
}

std::vector<std::string> getFolderNames(const std::string& path) {
  std::vector<std::string> names;
  auto listing = readDirectory(path);
  // A directory that cannot be opened gives the same empty list as one without subdirectories.
  if (!listing) {
    return names;
  }
  for (DirEntry& entry : listing->entries) {
    if (entry.isDirectory) {
      names.push_back(std::move(entry.name));
    }
  }
  return names;
}

}  // namespace hollin::store
