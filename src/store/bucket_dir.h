// File operations inside one bucket directory that never follow a symbolic link: a link
// planted in a bucket folder (by `prepare` adopting a tree, or by anyone with access to the
// store) must not let a request read, write or remove anything outside the store. Paths are
// absolute paths at or below the bucket directory, as the object path helpers make them;
// every one is resolved from the directory's descriptor, component by component beneath it.
// A symbolic link met on the way gives ELOOP. Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <sys/stat.h>

#include "util/error.h"
#include "util/unique_fd.h"

namespace hollin::store {

class BucketDir {
 public:
  // Opens the bucket directory itself (the path an administrator set up may hold links).
  [[nodiscard]] static Result<BucketDir> open(std::string_view mount);

  const std::string& path() const { return path_; }

  // open(2) of path with O_CLOEXEC added; ELOOP when any component, the last included, is a
  // symbolic link.
  Result<util::UniqueFd> openFile(const std::string& path, int flags, mode_t mode = 0) const;

  // The entry's own status (a link is reported as a link, S_ISLNK); ELOOP when a parent
  // component is a link.
  Result<struct stat> lstat(const std::string& path) const;
  bool exists(const std::string& path) const;
  // A real directory (not a link to one).
  bool isDirectory(const std::string& path) const;

  // mkdir(2) of the last component; EEXIST when anything is there already.
  Status makeDir(const std::string& path, mode_t mode) const;
  // Makes path and every missing parent; an existing directory is no error, an existing
  // file or link on the way is (ENOTDIR, or ELOOP for a link).
  Status makeDirAll(const std::string& path, mode_t mode) const;

  // rename(2) between two paths of the bucket. With noReplace an entry at `to` fails the
  // call with EEXIST and stays as it was (atomic create-only placement).
  Status rename(const std::string& from, const std::string& to, bool noReplace = false) const;

  // A second name `to` for the file at `from` (linkat without following a link at `from`);
  // EEXIST when `to` is taken.
  Status link(const std::string& from, const std::string& to) const;

  // Removes a file (never a directory: EISDIR), or an empty directory. A link at path is
  // left in place and reported as missing (ENOENT): it is no object.
  Status removeFile(const std::string& path) const;
  Status removeDir(const std::string& path) const;

 private:
  BucketDir(util::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  // The path below the bucket directory ("." for the directory itself); EINVAL outside it.
  Result<std::string> relative(const std::string& path) const;
  // The directory that holds path's last component, opened beneath, and that component.
  struct Parent {
    util::UniqueFd dir;
    std::string name;
  };
  Result<Parent> openParent(const std::string& path) const;

  util::UniqueFd fd_;
  std::string path_;
};

// Opens rel (relative, no "..") beneath the directory dirFd without following any link; the
// primitive behind BucketDir, exposed for the directory walks of listings. Uses openat2's
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it, else O_NOFOLLOW per
// component.
Result<util::UniqueFd> openBeneath(int dirFd, std::string_view rel, int flags, mode_t mode = 0);

// Makes openBeneath use its per-component form even where openat2 exists, so tests cover
// both; returns the previous setting.
bool forceComponentWalkForTesting(bool force);

}  // namespace hollin::store
