// Sorted folder entries behind listings, with a small cache for large folders.
#include "store/sorted_folder.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace hollin::store {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// What a folder's cached entries were read from: any entry created, removed or renamed
// changes the folder's modification and change times.
struct FolderIdentity {
  // Device and inode tell apart a different folder that now stands at the same path.
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
  timespec changed{};

  static FolderIdentity of(const struct stat& info) {
    return {info.st_dev, info.st_ino, info.st_mtim, info.st_ctim};
  }
  bool operator==(const FolderIdentity& other) const {
    return device == other.device && inode == other.inode &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

// With a settle time of 2, a folder last changed at second 100 is settled from second 103 on. A
// settle time of 0 turns the wait off.
bool settled(const FolderIdentity& identity, std::chrono::seconds settleTime) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const time_t latest = std::max(identity.modified.tv_sec, identity.changed.tv_sec);
  return settleTime.count() == 0 || latest + settleTime.count() < now.tv_sec;
}

// A least-recently-used cache bounded by the total number of entries, not of folders. The map, the
// order list and entries_ describe the same set and change together under mutex_; drop and shrink
// expect the caller to hold it.
class FolderCache {
 public:
  // A folder whose identity has changed is dropped at once. The shared pointer handed out keeps
  // its folder alive even if the cache evicts it meanwhile.
  std::shared_ptr<const SortedFolder> find(const std::string& path,
                                           const FolderIdentity& identity) {
    std::lock_guard lock(mutex_);
    auto it = folders_.find(path);
    if (it == folders_.end()) {
      return nullptr;
    }
    if (!(it->second.identity == identity)) {
      drop(it);
      return nullptr;
    }
    // splice moves the node without invalidating the stored iterator, so place stays correct.
    order_.splice(order_.begin(), order_, it->second.place);
    return it->second.folder;
  }

  // The size counts sort entries, and a subfolder adds two: 1024 subfolders alone reach the
  // default minimum of 2048. A folder above maxEntries is turned away, since shrink would evict
  // everything, the newcomer included.
  bool wants(size_t size, const FolderIdentity& identity) {
    std::lock_guard lock(mutex_);
    return size >= limits_.minEntries && size <= limits_.maxEntries &&
           settled(identity, limits_.settleTime);
  }

  size_t readAhead() {
    std::lock_guard lock(mutex_);
    // At least 1, because the reader subtracts one from this to find the last entry it picks.
    return std::max<size_t>(limits_.readAhead, 1);
  }

  void keep(const std::string& path, const FolderIdentity& identity,
            std::shared_ptr<const SortedFolder> folder) {
    std::lock_guard lock(mutex_);
    // Read before folder is moved into the map, which leaves the pointer empty.
    const size_t size = folder->entries.size();
    // Another thread may have kept the same path since this one's lookup; dropping that copy first
    // keeps the path from being listed and counted twice.
    if (auto it = folders_.find(path); it != folders_.end()) {
      drop(it);
    }
    order_.push_front(path);
    folders_.emplace(path, Cached{identity, std::move(folder), order_.begin()});
    entries_ += size;
    shrink();
  }

  void setLimits(const SortedFolderCacheLimits& limits) {
    std::lock_guard lock(mutex_);
    limits_ = limits;
    shrink();
  }

 private:
  struct Cached {
    FolderIdentity identity;
    std::shared_ptr<const SortedFolder> folder;
    std::list<std::string>::iterator place;
  };
  using Map = std::unordered_map<std::string, Cached>;

  void drop(Map::iterator it) {
    // The count and the list position come from the map entry, so that entry is erased last.
    entries_ -= it->second.folder->entries.size();
    order_.erase(it->second.place);
    folders_.erase(it);
  }

  void shrink() {
    while (entries_ > limits_.maxEntries && !order_.empty()) {
      // Each path in order_ has an entry in folders_, so this lookup finds one.
      drop(folders_.find(order_.back()));
    }
  }

  std::mutex mutex_;
  SortedFolderCacheLimits limits_;
  Map folders_;
  std::list<std::string> order_;  // most recently used first
  size_t entries_ = 0;
};

FolderCache& folderCache() {
  static FolderCache* cache = new FolderCache;  // outlives every thread still listing
  return *cache;
}

bool isDotName(const char* name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// DT_DIR, DT_REG, or DT_UNKNOWN resolved without following links; anything else (a link, a
// FIFO, a device) is no object.
unsigned char entryType(int dirFd, const dirent& entry) {
  // A type given by the directory entry itself saves a stat call per entry.
  if (entry.d_type != DT_UNKNOWN) {
    return entry.d_type;
  }
  struct stat info {};
  if (::fstatat(dirFd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return DT_UNKNOWN;
  }
  return S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
}

// Opens the folder for reading its entries, never through a symbolic link.
Result<DirHandle> openFolder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(errorFromErrno(errno, path));
  }
  // On success the DIR owns fd and closedir closes it; on failure fd is still ours to close, with
  // errno saved first because close may change it.
  DirHandle dir(::fdopendir(fd));
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(errorFromErrno(err, path));
  }
  return dir;
}

}  // namespace

namespace {

Result<bool> holdsEntries(DIR* dir, const std::string& path) {
  const int fd = ::dirfd(dir);
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (!isDotName(entry->d_name)) {
      const unsigned char type = entryType(fd, *entry);
      if (type == DT_DIR || type == DT_REG) {
        return true;
      }
    }
    errno = 0;
  }
  if (errno != 0) {
    return std::unexpected(errorFromErrno(errno, path));
  }
  return false;
}

}  // namespace

Result<bool> folderHoldsEntries(const std::string& path) {
  auto opened = openFolder(path);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  return holdsEntries(opened->get(), path);
}

Result<bool> folderHoldsEntriesFd(int dirFd, const std::string& path) {
  // A copy of the descriptor of its own: the caller's keeps its offset and stays open.
  const int copy = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) {
    return std::unexpected(errorFromErrno(errno, path));
  }
  DirHandle dir(::fdopendir(copy));
  if (!dir) {
    const int err = errno;
    ::close(copy);
    return std::unexpected(errorFromErrno(err, path));
  }
  return holdsEntries(dir.get(), path);
}

Result<std::shared_ptr<const SortedFolder>> readSortedFolder(const std::string& path,
                                                             std::string_view from) {
  struct stat info {};
  // A hit needs just this one stat and returns the whole folder, whatever `from` is. If the stat
  // fails or finds no folder, openFolder below reports the error.
  if (::fstatat(AT_FDCWD, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
    if (auto cached = folderCache().find(path, FolderIdentity::of(info))) {
      return cached;
    }
  }

  auto opened = openFolder(path);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  DirHandle dir = std::move(*opened);
  const int fd = ::dirfd(dir.get());
  // Taken before reading: a change during the reading then shows as a newer time next use.
  if (::fstat(fd, &info) != 0) {
    return std::unexpected(errorFromErrno(errno, path));
  }
  const FolderIdentity identity = FolderIdentity::of(info);

  auto folder = std::make_shared<SortedFolder>();
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!isDotName(entry->d_name)) {
      const unsigned char type = entryType(fd, *entry);
      if (type == DT_REG) {
        folder->entries.push_back({entry->d_name, false});
      } else if (type == DT_DIR) {
        folder->entries.push_back({entry->d_name, true});
        // In byte order '.' comes before '/', so "a.txt" sorts between "a" and "a/"; the second
        // entry marks where keys such as "a/x" belong.
        folder->entries.push_back({std::string(entry->d_name) + "/", true});
      }
    }
    errno = 0;
  }
  if (errno != 0) {
    return std::unexpected(errorFromErrno(errno, path));
  }
  const auto before = [](const SortedFolder::Entry& a, const SortedFolder::Entry& b) {
    return a.sortKey < b.sortKey;
  };
  auto& entries = folder->entries;
  // Decided on the full count before anything is trimmed: a kept folder must be complete, as later
  // calls may start anywhere in it.
  const bool keep = folderCache().wants(entries.size(), identity);
  if (!keep) {
    if (!from.empty()) {
      // Done before the cut below, so that the read-ahead counts from `from` on.
      std::erase_if(entries,
                    [&](const SortedFolder::Entry& entry) { return entry.sortKey < from; });
    }
    // A page needs only the first entries: picking them costs a pass, sorting all of a large
    // folder for every page would cost far more.
    if (const size_t ahead = folderCache().readAhead(); entries.size() > ahead) {
      // Puts the `ahead` smallest entries in front, in no particular order. With 10000 entries and
      // the default 4096, indexes 0 to 4095 stay and complete becomes false; exactly 4096 entries
      // are left whole.
      std::nth_element(entries.begin(), entries.begin() + static_cast<ptrdiff_t>(ahead - 1),
                       entries.end(), before);
      entries.resize(ahead);
      folder->complete = false;
    }
  }
  std::sort(entries.begin(), entries.end(), before);
  // Handed over only after sorting, because other threads read a cached folder without a lock.
  if (keep) {
    folderCache().keep(path, identity, folder);
  }
  return std::shared_ptr<const SortedFolder>(std::move(folder));
}

void setSortedFolderCacheLimits(const SortedFolderCacheLimits& limits) {
  folderCache().setLimits(limits);
}

}  // namespace hollin::store
