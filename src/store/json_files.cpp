/*
 * Loads and stores whole JSON files: reading collects the text through openFile and accepts
 * nothing but an object, while writing hands the serialized text to replaceFileAtomically.
 */
#include "store/json_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/fs_ops.h"
#include "util/atomic_file.h"

namespace hollin::store {

Result<util::Json> readJsonFile(const std::string& path) {
  auto file = openFile(path, O_RDONLY);
  if (!file) {
    return std::unexpected(file.error());
  }
  std::string text;
  char buf[65536];
  // A read may return less than the buffer holds, so only a zero count marks the end of the file.
  for (;;) {
    const ssize_t n = ::read(file->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errorFromErrno(errno, "read " + path));
    }
    if (n == 0) {
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  auto parsed = util::parseJson(text);
  if (!parsed) {
    return std::unexpected(withContext(parsed.error(), "decode " + path));
  }
  // Valid JSON such as [1] parses but is refused here, so callers can look up members without
  // checking the type.
  if (!parsed->is_object()) {
    return fail("decode " + path + ": not a JSON object");
  }
  return parsed;
}

Status writeJsonFile(const std::string& path, const util::Json& object, JsonFileOptions options) {
  return util::replaceFileAtomically(path, util::dumpJson(object), {.mode = options.mode});
}

}  // namespace hollin::store
