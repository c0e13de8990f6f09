// Whole-file replacement that a crash cannot tear: the bytes go to a temporary file in the
// same folder, are flushed, and one rename puts them in place. Safe from any thread; two
// writers of one path race and the last rename wins.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "util/error.h"

namespace hollin::accounts {

// Writes up to size bytes of data to fd; returns what write(2) returns. A seam, so tests can
// fail or end the process in the middle of a write.
using WriteFunction = std::function<ssize_t(int fd, const char* data, size_t size)>;

// Replaces the file at path with contents, created with exactly the given permission bits
// (the file-creation mask is not applied, so pass the bits the file must have). On success the new
// contents are on disk and the folder entry is flushed. On failure the file at path is untouched
// and the temporary file is removed; the error names the path. A process that dies mid-way leaves
// the old file whole and, at worst, one stray temporary file ".<name>.tmp-XXXXXX" (with the same
// bits) beside it.
Status replaceFileAtomically(const std::string& path, std::string_view contents, mode_t mode,
                             const WriteFunction& writeFn = {});

}  // namespace hollin::accounts
