/*
 * Stores a directory's role as a short text attribute and reads it back to decide whether the
 * directory is itself an object. isFolderObjectAt opens the path and hands the descriptor to
 * isFolderObject, which trusts a mark when there is one and lists the directory only when there is
 * none.
 */
#include "store/folder_marks.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/xattr.h>

#include "store/metadata_xattr.h"
#include "store/sorted_folder.h"
#include "util/unique_fd.h"

namespace hollin::store {
namespace {

constexpr std::string_view kObjectValue = "object";
constexpr std::string_view kParentValue = "parent";

std::string attributeName() { return "user." + std::string(kFolderMarkAttribute); }

// `got` is the attribute call's result: negative for a missing attribute or one longer than the
// buffer, else the length. The bytes carry no terminator, so the length bounds the text, and the
// match is exact: "objects" gives None.
FolderMark markOf(const char* value, ssize_t got) {
  if (got < 0) {
    return FolderMark::None;
  }
  const std::string_view text(value, static_cast<size_t>(got));
  return text == kObjectValue   ? FolderMark::Object
         : text == kParentValue ? FolderMark::Parent
                                : FolderMark::None;
}

}  // namespace

FolderMark readFolderMark(int dirFd) {
  char value[16];
  return markOf(value, ::fgetxattr(dirFd, attributeName().c_str(), value, sizeof value));
}

FolderMark readFolderMarkAt(const std::string& path) {
  char value[16];
  return markOf(value, ::lgetxattr(path.c_str(), attributeName().c_str(), value, sizeof value));
}

Status writeFolderMark(int dirFd, const std::string& path, FolderMark mark) {
  const std::string_view value = mark == FolderMark::Object ? kObjectValue : kParentValue;
  return setXattrFd(dirFd, path, kFolderMarkAttribute,
                    std::span<const char>(value.data(), value.size()));
}

Result<bool> isFolderObject(int dirFd, const std::string& path) {
  switch (readFolderMark(dirFd)) {
    case FolderMark::Object:
      return true;
    case FolderMark::Parent:
      return false;
    case FolderMark::None:
      break;
  }
  // A directory that cannot be listed returns the error, since neither role can be inferred.
  auto holds = folderHoldsEntriesFd(dirFd, path);
  if (!holds) {
    return std::unexpected(holds.error());
  }
  return !*holds;
}

Result<bool> isFolderObjectAt(const std::string& path) {
  util::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    // These codes settle the answer: a file, a link or nothing is at the path. Others, such as
    // EACCES, leave it open and are returned.
    if (errno == ENOTDIR || errno == ELOOP || errno == ENOENT) {
      return false;
    }
    return std::unexpected(errorFromErrno(errno, "open " + path));
  }
  return isFolderObject(dir.get(), path);
}

}  // namespace hollin::store
