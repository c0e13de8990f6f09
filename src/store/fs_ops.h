// The store's file-system calls: each turns errno into an Error exactly here, with the
// operation and path as context ("mkdir /s/hollin: File exists"), and keeps errno as the
// Error's code so callers can tell ENOENT, EEXIST, ENOTDIR, EISDIR, ENOTEMPTY, ENOSPC,
// EDQUOT and EROFS apart. Callers map them: ENOENT to "no such key/bucket", ENOSPC and EDQUOT
// to "out of space", EROFS and the rest to an internal failure. Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "util/error.h"
#include "util/unique_fd.h"

namespace hollin::store {

// stat(2) (follows symbolic links) and lstat(2).
Result<struct stat> statPath(const std::string& path);
Result<struct stat> lstatPath(const std::string& path);
bool pathExists(const std::string& path);
bool isDirectory(const std::string& path);

// open(2) with O_CLOEXEC added.
Result<util::UniqueFd> openFile(const std::string& path, int flags, mode_t mode = 0666);
Result<struct stat> statFd(int fd, const std::string& path);

// mkdir(2): the parent must exist.
Status makeDir(const std::string& path, mode_t mode);
// Makes path and every missing parent; an existing directory is no error, an existing
// file is (ENOTDIR or EEXIST).
Status makeDirAll(const std::string& path, mode_t mode);

Status renamePath(const std::string& from, const std::string& to);
// Removes a file, or an empty directory (unlink, then rmdir); ENOTEMPTY for a directory
// that still holds entries.
Status removePath(const std::string& path);
Status removeFile(const std::string& path);
Status removeDir(const std::string& path);
// Removes path and everything below it; a missing path is no error. Does not follow
// symbolic links. Entries a writer adds meanwhile are removed too (a few rounds, then the
// folder's ENOTEMPTY).
Status removeAll(const std::string& path);

struct DirEntry {
  std::string name;
  bool isDirectory = false;  // following symbolic links, as a directory listing would
};

// Every entry of a directory except "." and "..", in the file system's order. On a read
// error the entries read so far are returned with the error set in `error`.
struct DirListing {
  std::vector<DirEntry> entries;
  Status error;
};
Result<DirListing> readDirectory(const std::string& path);

// fsync(2) of the file and of a directory, so a rename into it survives a crash.
Status syncFd(int fd, const std::string& path);
Status syncDirectory(const std::string& path);

// 32 random bytes as 64 lower-case hex digits, for staging and temporary names.
std::string randomHexName();

}  // namespace hollin::store
