#include "store/prepare_bucket.h"

#include <errno.h>

#include "store/fs_ops.h"
#include "store/paths.h"
#include "util/format.h"

namespace hollin::store {

Status prepareLarderBucket(const std::string& path) {
  if (!path.starts_with('/')) {
    return fail("\"prepare\" requires an absolute path");
  }
  auto listing = readDirectory(path);
  if (!listing) {
    return std::unexpected(listing.error());
  }
  if (!listing->error) {
    return std::unexpected(listing->error.error());
  }
  const auto& entries = listing->entries;
  if (entries.empty()) {
    return {};
  }
  bool allFolders = true;
  bool hasLayerZero = false;
  for (const DirEntry& entry : entries) {
    allFolders = allFolders && entry.isDirectory;
    hasLayerZero = hasLayerZero || entry.name == "0";
  }
  if (allFolders && hasLayerZero) {
    return {};
  }

  std::string temp;
  for (int n = 1; n <= 1000 && temp.empty(); ++n) {
    const std::string candidate = joinPath({path, util::formatText("hollin_temp_%d", n)});
    if (auto made = makeDir(candidate, 0755)) {
      temp = candidate;
    } else if (made.error().code != EEXIST) {
      break;
    }
  }
  if (temp.empty()) {
    return fail(util::formatText("Failed to create temporary directory in \"%s\"", path));
  }
  for (const DirEntry& entry : entries) {
    (void)renamePath(joinPath({path, entry.name}), joinPath({temp, entry.name}));
  }
  return renamePath(temp, joinPath({path, "0"}));
}

}  // namespace hollin::store
