// Small JSON record files (credentials, upload records): read whole, replaced atomically.
// Safe from any thread; concurrent writers of one file race and the last rename wins.
#pragma once

#include <string>
#include <sys/types.h>

#include "util/error.h"
#include "util/json.h"

namespace hollin::store {

// Reads the whole file and decodes one JSON object. Fails with the open/read error (code
// ENOENT for a missing file), or a decoding error when the text is not a JSON object.
Result<util::Json> readJsonFile(const std::string& path);

struct JsonFileOptions {
  // Permission bits of a newly written file, before the file-creation mask; 0600 for files
  // that hold secrets.
  mode_t mode = 0666;
};

// Writes the object compactly (sorted member names) to a temporary file in the same folder,
// flushes it to disk, and renames it over `path`, so readers only ever see a whole old or a
// whole new file. The temporary file is removed on failure.
Status writeJsonFile(const std::string& path, const util::Json& object,
                     JsonFileOptions options = {});

}  // namespace hollin::store
