// Folder objects and the folders that only hold other objects. A folder key ("a/") is stored
// as a directory, and the same directory may also hold the keys below it ("a/b"), so the
// two roles are told apart by the attribute "user.hollin-folder" of the directory: "object"
// for a folder object, "parent" for a folder the store made only to hold other keys. A
// directory without it (made by an older store, by `prepare` or by hand) is a folder object
// exactly when it holds nothing. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace hollin::store {

inline constexpr std::string_view kFolderMarkAttribute = "hollin-folder";

enum class FolderMark { None, Object, Parent };

// The mark of the directory open at dirFd (any open mode but O_PATH); None when it has none
// or it cannot be read.
FolderMark readFolderMark(int dirFd);
// The same for a path, never following a symbolic link at its end.
FolderMark readFolderMarkAt(const std::string& path);
Status writeFolderMark(int dirFd, const std::string& path, FolderMark mark);

// Whether the directory open at dirFd (not O_PATH) is a folder object.
Result<bool> isFolderObject(int dirFd, const std::string& path);
// The same for a path, never following a symbolic link (false for anything but a directory).
Result<bool> isFolderObjectAt(const std::string& path);

}  // namespace hollin::store
