#include "store/json_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/fs_ops.h"
#include "store/paths.h"

namespace hollin::store {
namespace {

Status writeAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errorFromErrno(errno, "write " + path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<util::Json> readJsonFile(const std::string& path) {
  auto file = openFile(path, O_RDONLY);
  if (!file) {
    return std::unexpected(file.error());
  }
  std::string text;
  char buf[65536];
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
  if (!parsed->is_object()) {
    return fail("decode " + path + ": not a JSON object");
  }
  return parsed;
}

Status writeJsonFile(const std::string& path, const util::Json& object, JsonFileOptions options) {
  const std::string text = util::dumpJson(object);
  const std::string temp =
      joinPath({parentPath(path), "." + baseName(path) + ".tmp-" + randomHexName().substr(0, 16)});
  auto file = openFile(temp, O_WRONLY | O_CREAT | O_EXCL, options.mode);
  if (!file) {
    return std::unexpected(file.error());
  }
  Status status = writeAll(file->get(), temp, text);
  if (status) {
    status = syncFd(file->get(), temp);
  }
  file->reset();
  if (status) {
    status = renamePath(temp, path);
  }
  if (!status) {
    ::unlink(temp.c_str());
    return status;
  }
  // Best effort: the rename itself is already atomic; this makes it survive a crash.
  (void)syncDirectory(parentPath(path));
  return {};
}

}  // namespace hollin::store
