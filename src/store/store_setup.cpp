/*
 * Turns command-line parameters into a local store that is ready for use. getAdminSource picks the
 * source and passes it to ensureZfsPoolSetup, which validates it, reads the credential file and
 * creates the top level when there are no credentials. In folder mode the zpool field carries the
 * folder path, so the same path building serves both modes.
 */
#include "store/store_setup.h"

#include "store/command_runner.h"
#include "store/datasets.h"
#include "store/json_files.h"
#include "store/paths.h"
#include "util/format.h"

namespace hollin::store {

// Pool "tank" gives the absolute "/tank/hollin", while a folder path keeps its own form, so a
// relative "data" stays relative to the working directory.
std::string storeTopDirectory(const StoreSource& source) {
  const std::string top = joinPath({source.zpool, kStoreTop});
  return source.shouldUseFolderAsPool ? top : cleanPath("/" + top);
}

std::string credentialFilePath(const StoreSource& source) {
  return joinPath({storeTopDirectory(source), kCredentialFileName});
}

Status checkZfsExists() {
  auto found = lookPath(zfsProgram());
  if (!found) {
    return fail(util::formatText(
        "%v\n%s", found.error(),
        "If there's an alternate ZFS binary, try setting the HOLLIN_ZFS environment variable"));
  }
  return {};
}

Status validateZfs(const StoreSource& source) {
  if (source.shouldUseFolderAsPool) {
    return {};
  }
  if (source.zpool.find('/') != std::string::npos) {
    return fail(
        util::formatText("A ZFS pool must not contain forward slashes \"%s\"\n", source.zpool));
  }
  if (!checkZfsExists()) {
    return fail(util::formatText(
        "%s\n%s", "The zfs utility was not found. Make sure it's installed on your system.",
        "On Ubuntu, it can be installed with: \x1b[1msudo apt install zfsutils-linux\x1b[0m"));
  }
  return {};
}

Result<std::optional<util::Json>> ensureZfsPoolSetup(const StoreSource& source) {
  if (auto valid = validateZfs(source); !valid) {
    return std::unexpected(valid.error());
  }
  std::optional<util::Json> credentials;
  // A failed read is not an error here: it leaves credentials unset, which the next test treats
  // like an empty file.
  if (auto read = readJsonFile(credentialFilePath(source))) {
    credentials = std::move(*read);
  }
  if (!credentials || credentials->empty()) {
    auto created = maybeCreateAccountDataset(source, "", "");
    if (!created) {
      return std::unexpected(created.error());
    }
  }
  // The file is not read again after a creation, so such a run returns nothing or the empty object
  // it found earlier.
  return credentials;
}

Result<AdminSource> getAdminSource(const util::ParamsMap& params, std::ostream& out) {
  auto chosen = getOneDataSource(params);
  if (!chosen) {
    return std::unexpected(chosen.error());
  }
  if (!chosen->remote.empty()) {
    return fail("Admin and www commands cannot be run against a remote origin");
  }
  AdminSource admin;
  admin.pool = chosen->zpool;
  admin.folder = chosen->folder;
  // getOneDataSource admits exactly one option and a remote was refused above, so an empty folder
  // means that the pool was given.
  admin.source.shouldUseFolderAsPool = !chosen->folder.empty();
  admin.source.zpool = admin.source.shouldUseFolderAsPool ? chosen->folder : chosen->zpool;
  if (auto setup = ensureZfsPoolSetup(admin.source); !setup) {
    out << kBannerLine << '\n';
    return std::unexpected(setup.error());
  }
  return admin;
}

}  // namespace hollin::store
