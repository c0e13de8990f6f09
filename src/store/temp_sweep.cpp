/*
 * Walks a store from its top folder through accounts and buckets and unlinks abandoned temporary
 * files. Below the top folder everything is opened, examined and removed relative to an open
 * directory descriptor, not by full path. listEntries first collects a folder's names and status;
 * the remove functions then pick entries by type, name and age against one shared cutoff and add
 * to one SweepCount. A folder that cannot be opened or listed is passed over uncounted, so a
 * result of zero removed and zero failed does not prove that the whole store was visited.
 */
#include "store/temp_sweep.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "store/datasets.h"
#include "util/unique_fd.h"

namespace hollin::store {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

struct Entry {
  std::string name;
  struct stat info {};
};

// The entries of the directory at dirFd with their own status (links not followed).
std::vector<Entry> listEntries(int dirFd) {
  std::vector<Entry> entries;
  // fdopendir takes over its descriptor and closedir closes it, so it gets a duplicate; dirFd
  // stays open for the caller's later calls.
  util::UniqueFd copy(::dup(dirFd));
  if (!copy) {
    return entries;
  }
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy.get()));
  if (!dir) {
    return entries;
  }
  (void)copy.release();    // the DIR owns it now
  ::rewinddir(dir.get());  // the copy shares the offset that an earlier listing moved
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    Entry item{std::string(name), {}};
    // An entry that disappears between readdir and this call is simply left out of the list.
    if (::fstatat(dirFd, entry->d_name, &item.info, AT_SYMLINK_NOFOLLOW) == 0) {
      entries.push_back(std::move(item));
    }
  }
  return entries;
}

// O_NOFOLLOW makes the open fail if a symbolic link has taken the folder's place since it was
// listed; callers skip an empty descriptor.
util::UniqueFd openSubdirectory(int dirFd, const std::string& name) {
  return util::UniqueFd(
      ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The comparison is strict: with a cutoff of 11:00:00, a file modified at exactly 11:00:00 stays.
bool modifiedBefore(const struct stat& info, std::chrono::system_clock::time_point cutoff) {
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) +
          std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  return modified < cutoff;
}

bool isStale(const struct stat& info, std::chrono::system_clock::time_point cutoff) {
  return S_ISREG(info.st_mode) && modifiedBefore(info, cutoff);
}

// Folders are staged too (made and marked there before they are renamed into a layer): an
// empty one left by an interrupted placement goes once it is old.
void removeStaleEmptyFolders(int dirFd, std::chrono::system_clock::time_point cutoff,
                             SweepCount& count) {
  for (const Entry& entry : listEntries(dirFd)) {
    if (!S_ISDIR(entry.info.st_mode) || !modifiedBefore(entry.info, cutoff)) {
      continue;
    }
    // The kernel refuses to remove a folder with entries, so one filled after the listing
    // survives; that refusal is expected and not counted as a failure.
    if (::unlinkat(dirFd, entry.name.c_str(), AT_REMOVEDIR) == 0) {
      ++count.removed;
    } else if (errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
      ++count.failed;
    }
  }
}

template <class Wanted>
void removeStaleFiles(int dirFd, std::chrono::system_clock::time_point cutoff, Wanted wanted,
                      SweepCount& count) {
  for (const Entry& entry : listEntries(dirFd)) {
    if (!wanted(entry.name) || !isStale(entry.info, cutoff)) {
      continue;
    }
    if (::unlinkat(dirFd, entry.name.c_str(), 0) == 0) {
      ++count.removed;
    } else if (errno != ENOENT) {  // another server's sweep was first
      ++count.failed;
    }
  }
}

bool isUploadLeftover(const std::string& name) {
  return name.starts_with("all-") || name.starts_with(".info.tmp-");
}

// Both the leading dot and the marker are needed: ".users.tmp-1a2b" matches, "users.tmp-1a2b" does
// not.
bool isTemporaryRecordName(const std::string& name) {
  return name.starts_with('.') && name.find(".tmp-") != std::string::npos;
}

}  // namespace

SweepCount sweepStaleTemporaryFiles(const StoreSource& source, std::chrono::seconds minAge) {
  SweepCount count;
  auto top = getAccountMountPoint(source, "", "");
  if (!top) {
    return count;
  }
  util::UniqueFd topFd(::open(top->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!topFd) {
    return count;
  }
  // Taken once, so the age limit does not move during a long walk and files written meanwhile are
  // newer than it.
  const auto cutoff = std::chrono::system_clock::now() - minAge;
  removeStaleFiles(topFd.get(), cutoff, isTemporaryRecordName, count);
  for (const Entry& account : listEntries(topFd.get())) {
    if (!S_ISDIR(account.info.st_mode)) {
      continue;
    }
    util::UniqueFd accountFd = openSubdirectory(topFd.get(), account.name);
    if (!accountFd) {
      continue;
    }
    for (const Entry& bucket : listEntries(accountFd.get())) {
      if (!S_ISDIR(bucket.info.st_mode)) {
        continue;
      }
      util::UniqueFd bucketFd = openSubdirectory(accountFd.get(), bucket.name);
      if (!bucketFd) {
        continue;
      }
      if (util::UniqueFd staging = openSubdirectory(bucketFd.get(), "staging")) {
        // In this folder any name qualifies; file type and age alone decide.
        removeStaleFiles(
            staging.get(), cutoff, [](const std::string&) { return true; }, count);
        removeStaleEmptyFolders(staging.get(), cutoff, count);
      }
      // Uploads keep their record and parts; only the assembly files and record drafts of
      // completions and creations that never finished go.
      if (util::UniqueFd uploads = openSubdirectory(bucketFd.get(), "tmp_multi")) {
        for (const Entry& upload : listEntries(uploads.get())) {
          // A plain file among the uploads gets an empty descriptor and is skipped.
          util::UniqueFd uploadFd = S_ISDIR(upload.info.st_mode)
                                        ? openSubdirectory(uploads.get(), upload.name)
                                        : util::UniqueFd();
          if (uploadFd) {
            removeStaleFiles(uploadFd.get(), cutoff, isUploadLeftover, count);
          }
        }
      }
    }
  }
  return count;
}

}  // namespace hollin::store
