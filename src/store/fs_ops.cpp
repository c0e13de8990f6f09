/*
 * Wraps the file system calls the store uses, turning errno into an error that names the operation
 * and the path. The larger operations are built from the smaller ones: removeAll lists with
 * readDirectory and calls itself for the entries, and syncDirectory opens the folder and passes it
 * to syncFd. makeDirAll and removeAll expect other threads or processes to change the same tree
 * while they run, and count a result someone else reached first as success.
 */
#include "store/fs_ops.h"

#include <array>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <memory>
#include <random>
#include <sys/random.h>
#include <unistd.h>

#include "store/paths.h"
#include "util/secure_random.h"

namespace hollin::store {
namespace {

// The code comes in as an argument because building the context string may allocate and disturb
// errno.
Error sysError(std::string_view op, const std::string& path, int err) {
  std::string context(op);
  context += ' ';
  context += path;
  return errorFromErrno(err, context);
}

}  // namespace

Result<struct stat> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(sysError("stat", path, errno));
  }
  return st;
}

Result<struct stat> lstatPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(sysError("lstat", path, errno));
  }
  return st;
}

// lstat looks at the link itself, so a dangling symbolic link exists here. Any failure, EACCES
// included, reads as false.
bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<util::UniqueFd> openFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  // A signal can interrupt an open that blocks; that is no failure of the path, so the call is
  // repeated.
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return std::unexpected(sysError("open", path, errno));
  }
  return util::UniqueFd(fd);
}

Result<struct stat> statFd(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(sysError("stat", path, errno));
  }
  return st;
}

Status makeDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) {
    return std::unexpected(sysError("mkdir", path, errno));
  }
  return {};
}

// Works upward until it meets an existing directory, then creates on the way back: for "a/b/c"
// with only "a" present, it makes "a/b" and then "a/b/c". A link to a directory counts as one,
// because stat follows it.
Status makeDirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {};
    }
    return std::unexpected(sysError("mkdir", path, ENOTDIR));
  }
  const std::string parent = parentPath(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto made = makeDirAll(parent, mode); !made) {
      return made;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first, because isDirectory makes a system call of its own that may overwrite errno.
    const int err = errno;
    // Another worker may have made it in the meantime.
    if (err == EEXIST && isDirectory(path)) {
      return {};
    }
    return std::unexpected(sysError("mkdir", path, err));
  }
  return {};
}

Status renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    return std::unexpected(errorFromErrno(err, "rename " + from + " " + to));
  }
  return {};
}

// Tries the path as a file, then as an empty directory, so no earlier look at its type can go
// stale. A directory with entries fails with the rmdir error.
Status removePath(const std::string& path) {
  if (::unlink(path.c_str()) == 0) {
    return {};
  }
  const int unlinkErr = errno;
  if (::rmdir(path.c_str()) == 0) {
    return {};
  }
  const int rmdirErr = errno;
  // ENOTDIR from rmdir means it was a file after all: the unlink error tells why.
  return std::unexpected(sysError("remove", path, rmdirErr == ENOTDIR ? unlinkErr : rmdirErr));
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    return std::unexpected(sysError("remove", path, errno));
  }
  return {};
}

Status removeDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) {
    return std::unexpected(sysError("remove", path, errno));
  }
  return {};
}

// lstat keeps a symbolic link from being followed: the link is removed and its target stays. The
// first entry that cannot be removed stops the work, leaving the remaining ones in place.
Status removeAll(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return {};
    }
    return std::unexpected(sysError("remove", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return removeFile(path);
  }
  // A writer that still has the folder open (a multipart completion assembling into its
  // upload's folder while the bucket is deleted) can add an entry after the listing: list
  // and remove again.
  constexpr int kAttempts = 8;
  for (int attempt = 1;; ++attempt) {
    auto listing = readDirectory(path);
    if (!listing) {
      // The folder may vanish after the lstat or between two passes; that is the wanted result.
      return listing.error().code == ENOENT ? Status{} : std::unexpected(listing.error());
    }
    for (const DirEntry& entry : listing->entries) {
      if (auto removed = removeAll(path + "/" + entry.name); !removed) {
        return removed;
      }
    }
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) {
      return {};
    }
    // POSIX allows either code for a directory that still has entries. Only these lead to another
    // pass, and the eighth failure is returned.
    if ((errno != ENOTEMPTY && errno != EEXIST) || attempt == kAttempts) {
      return std::unexpected(sysError("remove", path, errno));
    }
  }
}

// Fails only when the directory cannot be opened. A read error later on still returns the entries
// gathered so far, with listing.error set, so a caller that needs a complete list must check that
// too.
Result<DirListing> readDirectory(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
  if (!dir) {
    return std::unexpected(sysError("open", path, errno));
  }
  DirListing listing;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on each round because isDirectory below may leave it set.
    errno = 0;
    struct dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        listing.error = std::unexpected(sysError("readdirent", path, errno));
      }
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") {
      continue;
    }
    DirEntry item{std::string(name), false};
    if (entry->d_type == DT_DIR) {
      item.isDirectory = true;
    } else if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      // Some file systems report no type, and a link's type says nothing of its target, so stat
      // decides: a link to a directory counts as a directory, a dangling one does not.
      item.isDirectory = isDirectory(path + "/" + item.name);
    }
    listing.entries.push_back(std::move(item));
  }
  return listing;
}

Status syncFd(int fd, const std::string& path) {
  if (::fsync(fd) != 0) {
    return std::unexpected(sysError("sync", path, errno));
  }
  return {};
}

// Flushing a file does not by itself make its name durable; the folder holding the entry needs its
// own fsync after a create or rename.
Status syncDirectory(const std::string& path) {
  auto dir = openFile(path, O_RDONLY | O_DIRECTORY);
  if (!dir) {
    return std::unexpected(dir.error());
  }
  return syncFd(dir->get(), path);
}

std::string randomHexName() {
  std::array<uint8_t, 32> bytes{};
  if (!util::fillSecureRandom(bytes)) {
    // The name only has to be unique, not secret: the kernel's generator is enough here.
    size_t got = 0;
    // getrandom may return fewer bytes than asked or fail, so `got` advances only by what arrived,
    // and the count of tries bounds the loop.
    for (int tries = 0; got < bytes.size() && tries < 100; ++tries) {
      const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
      if (n > 0) {
        got += static_cast<size_t>(n);
      }
    }
    // Fills only the bytes still missing, from `got` onward; none when getrandom delivered them
    // all.
    std::random_device device;
    for (; got < bytes.size(); ++got) {
      bytes[got] = static_cast<uint8_t>(device());
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  name.reserve(64);
  for (uint8_t byte : bytes) {
    // High half first: 0xa7 becomes "a7", so 32 bytes give 64 characters.
    name += kHex[byte >> 4];
    name += kHex[byte & 0xf];
  }
  return name;
}

}  // namespace hollin::store
