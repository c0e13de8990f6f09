/*
 * Turns a path below the bucket into a directory descriptor plus a last name, then runs a
 * descriptor-relative system call on that pair. relative() strips the bucket's prefix,
 * openBeneath() opens the rest, and openParent() joins the two for calls that act on an entry by
 * name. openat2 does a lookup in one call, with a walk over the components as fallback. Two
 * process-wide flags choose between them; a BucketDir itself is not changed by its operations.
 */
#include "store/bucket_dir.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "store/paths.h"
#include "util/strings.h"

namespace hollin::store {
namespace {

std::atomic<bool> g_forceComponentWalk{false};
// Cleared when the kernel answers ENOSYS (older than 5.6, or a filter that hides openat2).
std::atomic<bool> g_haveOpenat2{true};

Error sysError(std::string_view op, std::string_view path, int err) {
  std::string context(op);
  context += ' ';
  context += path;
  return errorFromErrno(err, context);
}

bool isLink(int dirFd, const std::string& name) {
  struct stat info {};
  return ::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// -1 with errno set, or the new descriptor.
int openat2Beneath(int dirFd, const std::string& rel, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // EINTR is retried without limit; EAGAIN is handed back once attempt reaches 8, so a tree busy
  // with renames cannot hold the caller here forever.
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dirFd, rel.c_str(), &how, sizeof how);
    // EAGAIN: a rename raced the lookup; the kernel asks for a retry.
    if (fd >= 0 || !(errno == EINTR || (errno == EAGAIN && attempt < 8))) {
      return static_cast<int>(fd);
    }
  }
}

int openatRetry(int dirFd, const std::string& name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirFd, name.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The same resolution as openat2Beneath, one component at a time.
int componentWalk(int dirFd, const std::string& rel, int flags, mode_t mode) {
  std::vector<std::string> parts;
  for (auto& part : util::split(rel, "/")) {
    if (part == "..") {
      errno = EXDEV;  // what RESOLVE_BENEATH answers for an escape
      return -1;
    }
    if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
  }
  if (parts.empty()) {
    return openatRetry(dirFd, ".", flags, mode);
  }
  // current owns the descriptor of the last directory entered; at merely borrows it, or at the
  // start dirFd, which stays the caller's.
  util::UniqueFd current;
  int at = dirFd;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // O_NOFOLLOW guards only the last component of a path, which is why each directory is opened
    // by its single name.
    const int next = openatRetry(at, parts[i], O_PATH | O_DIRECTORY | O_NOFOLLOW, 0);
    if (next < 0) {
      // With O_DIRECTORY a link fails as ENOTDIR, like a plain file; the extra look tells them
      // apart so that a link gives ELOOP, as with openat2.
      if (errno == ENOTDIR && isLink(at, parts[i])) {
        errno = ELOOP;
      }
      return -1;
    }
    current.reset(next);
    at = next;
  }
  const int fd = openatRetry(at, parts.back(), flags | O_NOFOLLOW, mode);
  if (fd < 0 && errno == ENOTDIR && isLink(at, parts.back())) {
    errno = ELOOP;
  }
  return fd;
}

}  // namespace

Result<util::UniqueFd> openBeneath(int dirFd, std::string_view rel, int flags, mode_t mode) {
  // The kernel answers ENOENT for an empty path, so "." stands for dirFd itself.
  const std::string text(rel.empty() ? std::string_view(".") : rel);
  int fd = -1;
  if (!g_forceComponentWalk.load(std::memory_order_relaxed) &&
      g_haveOpenat2.load(std::memory_order_relaxed)) {
    fd = openat2Beneath(dirFd, text, flags, mode);
    // Only ENOSYS leads to the walk; other failures, such as ELOOP or ENOENT, are the real answer.
    // Clearing the flag spares later calls the failing attempt.
    if (fd < 0 && errno == ENOSYS) {
      g_haveOpenat2.store(false, std::memory_order_relaxed);
      fd = componentWalk(dirFd, text, flags, mode);
    }
  } else {
    fd = componentWalk(dirFd, text, flags, mode);
  }
  if (fd < 0) {
    return std::unexpected(sysError("open", text, errno));
  }
  return util::UniqueFd(fd);
}

bool forceComponentWalkForTesting(bool force) { return g_forceComponentWalk.exchange(force); }

Result<BucketDir> BucketDir::open(std::string_view mount) {
  const std::string path = cleanPath(mount);
  int fd;
  do {
    fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return std::unexpected(sysError("open", path, errno));
  }
  return BucketDir(util::UniqueFd(fd), path);
}

// With path_ "/srv/b", the path "/srv/b/k/x" gives "k/x": six characters and the slash are cut.
Result<std::string> BucketDir::relative(const std::string& path) const {
  const std::string clean = cleanPath(path);
  if (clean == path_) {
    return std::string(".");
  }
  // A bucket at "/" has no separator to skip: cutting path_.size() + 1 characters would take the
  // first letter of the name too.
  if (!isWithin(clean, path_) || path_ == "/" || clean.size() <= path_.size() + 1) {
    return std::unexpected(sysError("resolve", path, EINVAL));
  }
  return clean.substr(path_.size() + 1);
}

Result<BucketDir::Parent> BucketDir::openParent(const std::string& path) const {
  auto rel = relative(path);
  if (!rel) {
    return std::unexpected(rel.error());
  }
  if (*rel == ".") {
    return std::unexpected(sysError("resolve", path, EINVAL));  // the bucket has no parent here
  }
  // The open descriptor pins this directory: replacing a parent by a link afterwards does not
  // redirect the call made through it.
  auto dir = openBeneath(fd_.get(), parentPath(*rel), O_PATH | O_DIRECTORY);
  if (!dir) {
    return std::unexpected(sysError("open", path, dir.error().code));
  }
  return Parent{std::move(*dir), baseName(*rel)};
}

Result<util::UniqueFd> BucketDir::openFile(const std::string& path, int flags, mode_t mode) const {
  auto rel = relative(path);
  if (!rel) {
    return std::unexpected(rel.error());
  }
  auto fd = openBeneath(fd_.get(), *rel, flags, mode);
  if (!fd) {
    return std::unexpected(sysError("open", path, fd.error().code));
  }
  return fd;
}

Result<struct stat> BucketDir::lstat(const std::string& path) const {
  struct stat info {};
  // The bucket directory has no parent to look it up in, so its own descriptor is examined. A path
  // outside falls through and fails in openParent.
  if (auto rel = relative(path); rel && *rel == ".") {
    if (::fstat(fd_.get(), &info) != 0) {
      return std::unexpected(sysError("lstat", path, errno));
    }
    return info;
  }
  auto parent = openParent(path);
  if (!parent) {
    return std::unexpected(parent.error());
  }
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(sysError("lstat", path, errno));
  }
  return info;
}

// Any failure counts as absent, a refused parent link or missing permission included; a link at
// path itself counts as present.
bool BucketDir::exists(const std::string& path) const { return lstat(path).has_value(); }

bool BucketDir::isDirectory(const std::string& path) const {
  auto info = lstat(path);
  return info && S_ISDIR(info->st_mode);
}

Status BucketDir::makeDir(const std::string& path, mode_t mode) const {
  auto parent = openParent(path);
  if (!parent) {
    return std::unexpected(parent.error());
  }
  if (::mkdirat(parent->dir.get(), parent->name.c_str(), mode) != 0) {
    return std::unexpected(sysError("mkdir", path, errno));
  }
  return {};
}

// Directories made before a failure stay in place.
Status BucketDir::makeDirAll(const std::string& path, mode_t mode) const {
  auto rel = relative(path);
  if (!rel) {
    return std::unexpected(rel.error());
  }
  util::UniqueFd current;
  int at = fd_.get();
  for (const auto& part : util::split(*rel, "/")) {
    if (part.empty() || part == ".") {
      continue;
    }
    // EEXIST says only that the name is taken; the open below decides whether it is a real
    // directory.
    if (::mkdirat(at, part.c_str(), mode) != 0 && errno != EEXIST) {
      return std::unexpected(sysError("mkdir", path, errno));
    }
    const int next = openatRetry(at, part, O_PATH | O_DIRECTORY | O_NOFOLLOW, 0);
    if (next < 0) {
      const int err = errno == ENOTDIR && isLink(at, part) ? ELOOP : errno;
      return std::unexpected(sysError("mkdir", path, err));
    }
    current.reset(next);
    at = next;
  }
  return {};
}

// Both parents are resolved before anything changes, so a bad path at either end leaves the bucket
// as it was.
Status BucketDir::link(const std::string& from, const std::string& to) const {
  auto source = openParent(from);
  if (!source) {
    return std::unexpected(source.error());
  }
  auto target = openParent(to);
  if (!target) {
    return std::unexpected(target.error());
  }
  if (::linkat(source->dir.get(), source->name.c_str(), target->dir.get(), target->name.c_str(),
               0) != 0) {
    return std::unexpected(sysError("link", to, errno));
  }
  return {};
}

Status BucketDir::rename(const std::string& from, const std::string& to, bool noReplace) const {
  auto source = openParent(from);
  if (!source) {
    return std::unexpected(source.error());
  }
  auto target = openParent(to);
  if (!target) {
    return std::unexpected(target.error());
  }
  const int srcDir = source->dir.get();
  const int dstDir = target->dir.get();
  const char* srcName = source->name.c_str();
  const char* dstName = target->name.c_str();
  if (!noReplace) {
    if (::renameat(srcDir, srcName, dstDir, dstName) != 0) {
      return std::unexpected(sysError("rename", to, errno));
    }
    return {};
  }
  if (::renameat2(srcDir, srcName, dstDir, dstName, RENAME_NOREPLACE) == 0) {
    return {};
  }
  // EINVAL and ENOSYS may mean that the flag is unsupported and lead to the fallback; EEXIST and
  // the rest are final.
  if (errno != EINVAL && errno != ENOSYS) {
    return std::unexpected(sysError("rename", to, errno));
  }
  // File systems without RENAME_NOREPLACE (NFS among them) still refuse a hard link onto an
  // existing name, atomically; the source name then goes.
  if (::linkat(srcDir, srcName, dstDir, dstName, 0) != 0) {
    return std::unexpected(sysError("link", to, errno));
  }
  // Until this succeeds the file has both names; if it fails, both remain and the caller gets the
  // error.
  if (::unlinkat(srcDir, srcName, 0) != 0) {
    return std::unexpected(sysError("unlink", from, errno));
  }
  return {};
}

Status BucketDir::removeFile(const std::string& path) const {
  auto parent = openParent(path);
  if (!parent) {
    return std::unexpected(parent.error());
  }
  // unlinkat would remove the link itself, so the check has to come first.
  if (isLink(parent->dir.get(), parent->name)) {
    return std::unexpected(sysError("unlink", path, ENOENT));
  }
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) != 0) {
    return std::unexpected(sysError("unlink", path, errno));
  }
  return {};
}

Status BucketDir::removeDir(const std::string& path) const {
  auto parent = openParent(path);
  if (!parent) {
    return std::unexpected(parent.error());
  }
  // AT_REMOVEDIR makes this an rmdir: a directory with entries fails with ENOTEMPTY, a file or
  // link with ENOTDIR.
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), AT_REMOVEDIR) != 0) {
    return std::unexpected(sysError("rmdir", path, errno));
  }
  return {};
}

}  // namespace hollin::store
