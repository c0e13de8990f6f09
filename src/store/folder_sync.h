// Makes a folder's new entries durable, shared between writers: concurrent renames into one
// folder are covered by one flush that starts after the last of them, instead of one flush
// each. Safe from any thread.
#pragma once

#include <functional>
#include <string>

#include "util/error.h"

namespace hollin::store {

using FolderFlush = std::function<Status(const std::string& path)>;

// Returns once a flush of the folder that began after this call has ended, with that
// flush's outcome. The caller's changes to the folder must be complete before the call.
// `flush` makes the folder durable (syncDirectory unless a test counts flushes).
Status syncFolderShared(const std::string& path, const FolderFlush& flush = {});

}  // namespace hollin::store
