// The prepare command: turns a folder of plain files into a bucket's layout by moving its
// entries into layer "0". Works on the file system only; safe from any thread, but two
// prepares of one folder at once race.
#pragma once

#include <string>

#include "util/error.h"

namespace hollin::store {

// Requires an absolute path ("\"prepare\" requires an absolute path" otherwise). An empty
// folder, or one whose entries are all directories including "0", is left alone. Otherwise
// every entry moves into a new folder "hollin_temp_N" (first free N of 1..1000, else "Failed
// to create temporary directory in \"%s\""), which is then renamed to "0". Returns the open
// or read error of the folder, or the outcome of that last rename. A folder to adopt that
// holds a symbolic link anywhere below it is refused (ELOOP, naming the first link found)
// before anything moves, since the server would never follow it.
Status prepareLarderBucket(const std::string& path);

}  // namespace hollin::store
