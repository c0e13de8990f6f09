// A thread's open descriptors of the few folders that most requests resolve paths from (the
// store's top), so a request need not look up and open them again. A descriptor is checked
// against its path at most once a second: a folder replaced at the path (another device or
// inode there) is opened anew, and a path that is gone gives none. Within that second a
// descriptor may still name a folder that was just moved away; a caller resolves only from
// folders that the server itself never moves.
#pragma once

#include <string>

namespace hollin::store {

// An O_PATH descriptor of the folder at path (links in the path followed, as open(2) does),
// owned by the calling thread and valid until its next call here; -1 when the folder cannot
// be opened.
int cachedFolderHandle(const std::string& path);

}  // namespace hollin::store
