// Whole-file replacement that a crash cannot tear: the bytes go to a temporary file in the
// same folder, are flushed, one rename puts them in place, and the folder is flushed. The one
// way this program rewrites a record file (credentials, profiles, JSON records, upload
// records). Safe from any thread; two writers of one path race and the last rename wins.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "util/error.h"

namespace hollin::util {

// Writes up to size bytes of data to fd; returns what write(2) returns. A seam, so tests can
// fail or end the process in the middle of a write.
using WriteFunction = std::function<ssize_t(int fd, const char* data, size_t size)>;

struct AtomicWriteOptions {
  // Permission bits of the new file.
  mode_t mode = 0666;
  // True: exactly `mode`, whatever the file-creation mask (files of secrets); false: `mode`
  // less the mask. The temporary file is never readable by others before its bits are set.
  bool exactMode = false;
  // True: fail with EEXIST, leaving the old file, when the name is taken (create-only).
  bool noReplace = false;
  WriteFunction writeFn = {};  // empty: write(2)
};

// Puts contents at `name` in the open folder dirFd; `folderPath` only names it in messages.
// Requires: name is one path component. The temporary file ".<name>.tmp-<16 hex digits>" is
// created beside it without following links. On success the contents and the folder entry are
// on disk. On failure the file at name is untouched, the temporary file is removed and the
// error names the path. A process that dies mid-way leaves the old file whole and, at worst,
// one stray temporary file.
Status writeFileAtomicallyAt(int dirFd, std::string_view folderPath, std::string_view name,
                             std::string_view contents, const AtomicWriteOptions& options = {});

// The same for a path: its folder is opened first (ENOENT when it does not exist).
Status replaceFileAtomically(const std::string& path, std::string_view contents,
                             const AtomicWriteOptions& options = {});

}  // namespace hollin::util
