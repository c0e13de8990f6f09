/*
 * Keeps up to four open folder descriptors per thread, found by path, so lookups need no lock. A
 * match checked within the last second is returned without touching the file system; an older one
 * is compared with the path first. A changed or unknown folder goes through reopen, which fills
 * the slot or leaves it empty.
 */
#include "store/folder_handles.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>

#include "util/unique_fd.h"

namespace hollin::store {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRecheckAfter = std::chrono::seconds(1);

struct Handle {
  std::string path;
  util::UniqueFd fd;
  dev_t device = 0;
  // Inode numbers repeat across devices, so both fields are needed to identify a folder.
  ino_t inode = 0;
  Clock::time_point checkedAt;
};

// A handful per thread: a process serves one store, tests a few.
struct Handles {
  std::array<Handle, 4> slots;
  size_t nextVictim = 0;
};

bool sameFolder(const Handle& handle, const struct stat& info) {
  return info.st_dev == handle.device && info.st_ino == handle.inode;
}

bool reopen(Handle& handle, const std::string& path, Clock::time_point now) {
  // Closing comes first: once this runs, a descriptor handed out earlier from this slot is
  // invalid, even if the new open fails.
  handle.fd.reset();
  handle.path = path;
  int fd;
  do {
    fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  struct stat info {};
  // fstat describes the folder actually opened, even if the path is replaced right after open.
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    handle.path.clear();
    return false;
  }
  handle.fd.reset(fd);
  handle.device = info.st_dev;
  handle.inode = info.st_ino;
  handle.checkedAt = now;
  return true;
}

}  // namespace

int cachedFolderHandle(const std::string& path) {
  thread_local Handles handles;
  const Clock::time_point now = Clock::now();
  for (Handle& handle : handles.slots) {
    if (!handle.fd || handle.path != path) {
      continue;
    }
    if (now - handle.checkedAt < kRecheckAfter) {
      return handle.fd.get();
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && sameFolder(handle, info)) {
      // Plain hits leave checkedAt alone, so a constantly used folder is still rechecked.
      handle.checkedAt = now;
      return handle.fd.get();
    }
    return reopen(handle, path, now) ? handle.fd.get() : -1;
  }
  Handle& victim = handles.slots[handles.nextVictim];
  // Slots are replaced in turn, 0, 1, 2, 3, then 0 again, regardless of recent use.
  handles.nextVictim = (handles.nextVictim + 1) % handles.slots.size();
  return reopen(victim, path, now) ? victim.fd.get() : -1;
}

}  // namespace hollin::store
