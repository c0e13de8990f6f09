/*
 * Converts a plain folder in place: it lists the entries, returns early when there is nothing to
 * do, looks for links, and only then starts to change the disk. The entries go through a temporary
 * folder inside the same path, and its rename to "0" is the final step.
 */
#include "store/prepare_bucket.h"

#include <errno.h>
#include <ftw.h>
#include <utility>

#include "store/fs_ops.h"
#include "store/paths.h"
#include "util/format.h"

namespace hollin::store {
namespace {

// nftw hands its callback no argument of the caller's, so the link found travels through this
// variable; being per thread, it keeps walks in different threads apart.
thread_local std::string t_foundLink;

int noteLink(const char* path, const struct stat*, int type, struct FTW*) {
  if (type == FTW_SL || type == FTW_SLN) {
    t_foundLink = path;
    return 1;  // stops the walk
  }
  return 0;
}

// The first symbolic link met below path (none is followed), or empty.
std::string findSymbolicLink(const std::string& path) {
  t_foundLink.clear();
  ::nftw(path.c_str(), noteLink, 32, FTW_PHYS);
  return std::exchange(t_foundLink, {});
}

}  // namespace

Status prepareLarderBucket(const std::string& path) {
  if (!path.starts_with('/')) {
    return fail("\"prepare\" requires an absolute path");
  }
  auto listing = readDirectory(path);
  if (!listing) {
    return std::unexpected(listing.error());
  }
  // A listing can carry a read error beside its entries; stopping here avoids moving a folder that
  // was only partly read.
  if (!listing->error) {
    return std::unexpected(listing->error.error());
  }
  const auto& entries = listing->entries;
  if (entries.empty()) {
    return {};
  }
  // Both conditions are needed: with "0" beside a file "a.txt", the old "0" is moved as well and
  // ends up as "0/0".
  bool allFolders = true;
  bool hasLayerZero = false;
  for (const DirEntry& entry : entries) {
    allFolders = allFolders && entry.isDirectory;
    hasLayerZero = hasLayerZero || entry.name == "0";
  }
  if (allFolders && hasLayerZero) {
    return {};
  }
  // The server never follows a link inside a bucket, so adopting one would hide its files
  // from every client; better to say so before anything moves.
  if (const std::string link = findSymbolicLink(path); !link.empty()) {
    return fail(util::formatText("\"prepare\" found the symbolic link \"%s\": the server never "
                                 "follows links inside a bucket, so replace them with what they "
                                 "point to, or remove them, and run it again",
                                 link),
                ELOOP);
  }

  std::string temp;
  for (int n = 1; n <= 1000 && temp.empty(); ++n) {
    const std::string candidate = joinPath({path, util::formatText("hollin_temp_%d", n)});
    if (auto made = makeDir(candidate, 0755)) {
      temp = candidate;
    } else if (made.error().code != EEXIST) {
      // Only a taken name is worth another number; any other error ends the search.
      break;
    }
  }
  if (temp.empty()) {
    return fail(util::formatText("Failed to create temporary directory in \"%s\"", path));
  }
  for (const DirEntry& entry : entries) {
    (void)renamePath(joinPath({path, entry.name}), joinPath({temp, entry.name}));
  }
  // This rename comes last because an entry may itself be called "0" and has to move out of the
  // way first.
  return renamePath(temp, joinPath({path, "0"}));
}

}  // namespace hollin::store
