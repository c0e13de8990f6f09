// A folder's entries in ascending byte order, for listings that start anywhere in a folder.
// Reading and sorting a folder of 200,000 files costs far more than the page a listing wants,
// so large folders are kept in a bounded process-wide cache, checked against the folder's
// identity and change times at every use (another server sharing the store changes those
// too).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace hollin::store {

struct SortedFolder {
  struct Entry {
    // The name; for a folder also its name and "/" as a second entry, which sorts where the
    // folder's contents do.
    std::string sortKey;
    bool isDir = false;
  };
  std::vector<Entry> entries;  // ascending by sortKey
  // False when only the first entries (from the reading's bound on) are here: a folder read
  // afresh sorts a page's worth, and the reader reads on after the last one when it needs to.
  bool complete = true;
};

struct SortedFolderCacheLimits {
  size_t minEntries = 2048;     // smaller folders are read afresh each time: that is cheap
  size_t maxEntries = 1 << 19;  // all cached folders together
  // File systems stamp times from a coarse clock, so an entry made in the same tick as the
  // reading would leave the times unchanged: only folders unchanged for this long are kept.
  std::chrono::seconds settleTime{2};
  // A folder that is not kept sorts at most this many entries per reading.
  size_t readAhead = 4096;
};

// The regular files and folders of the folder at path (never following a symbolic link,
// neither for the folder nor its entries; other kinds of entries are left out), sorted.
// Entries that sort before `from` may be left out, and a folder read afresh holds only its
// first entries from `from` on (then `complete` is false). Fails with the errno of opening or
// reading the folder.
Result<std::shared_ptr<const SortedFolder>> readSortedFolder(const std::string& path,
                                                             std::string_view from = {});

// Whether the folder at path holds a regular file or a folder (never following a symbolic
// link): an empty folder is an object of its own. Fails with the errno of opening or reading
// the folder.
Result<bool> folderHoldsEntries(const std::string& path);
// The same for the folder open at dirFd (any open mode; `path` only names it in errors).
Result<bool> folderHoldsEntriesFd(int dirFd, const std::string& path);

// Sets the cache's bounds (tests shrink them); drops what no longer fits.
void setSortedFolderCacheLimits(const SortedFolderCacheLimits& limits);

}  // namespace hollin::store
