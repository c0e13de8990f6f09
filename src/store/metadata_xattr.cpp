/*
 * Reads and writes named user attributes of a file, by path or by open descriptor, and layers a
 * JSON record on top of them. Reads go through a buffer that grows until the value fits, then
 * through a decoder that insists on a JSON object; writes dump the object to text and set it in
 * one call. Errors keep their errno as the code, which the read-change-write routine at the end
 * needs to tell an absent record from a failed read.
 */
#include "store/metadata_xattr.h"

#include <errno.h>
#include <fcntl.h>
#include <functional>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include "util/format.h"

namespace hollin::store {
namespace {

// Larger than any value Linux lets an attribute hold, so the growth loop always ends.
constexpr size_t kMaxAttributeBuffer = 1 << 20;

std::string userName(std::string_view name) {
  std::string full = "user.";
  full += name;
  return full;
}

Error xattrError(std::string_view op, const std::string& path, std::string_view name, int err) {
  return wrapXattrError(
      errorFromErrno(err, util::formatText("%s %s %s", op, path, userName(name))));
}

// ENOSPC and E2BIG from setxattr mean the value does not fit the file system's attribute
// space (ext4 without ea_inode keeps a file's attributes in one block) unless the file system
// is really full: then ENOSPC stays, so the write is answered as the store's trouble.
Error setError(const std::string& path, std::string_view name, size_t size, int err) {
  struct statvfs space {};
  // When statvfs itself fails, ENOSPC is left alone, so an unknown state is reported as a full
  // file system.
  if (err == ENOSPC && ::statvfs(path.c_str(), &space) == 0 && space.f_bavail > 0) {
    err = E2BIG;
  }
  Error error = xattrError("setxattr", path, name, err);
  if (err == E2BIG) {
    error.message += util::formatText(
        " (a %d-byte value is too large for this file system's extended attributes)",
        static_cast<int64_t>(size));
  }
  return error;
}

// Retries with a larger buffer on ERANGE instead of asking for the length first, so a value that
// grows between two calls only costs another round. The sizes run 2048, 3482 (2048 + 1433 + 1),
// 5920 and so on.
Result<std::string> readGrowing(const std::string& path, std::string_view name,
                                const std::function<ssize_t(char*, size_t)>& get) {
  std::string buf(2048, '\0');
  for (;;) {
    const ssize_t n = get(buf.data(), buf.size());
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    // errno is saved at once, because building the error message could overwrite it.
    const int err = errno;
    if (err != ERANGE || buf.size() > kMaxAttributeBuffer) {
      return std::unexpected(xattrError("getxattr", path, name, err));
    }
    buf.resize(buf.size() + buf.size() * 7 / 10 + 1);
  }
}

// Takes the read's Result as it is, so the path and descriptor readers share one decoder. A read
// error passes through with its code unchanged; rewriteJsonMetaFd depends on seeing ENODATA here.
Result<util::Json> decodeMeta(const std::string& path, Result<std::string> raw) {
  if (!raw) {
    return std::unexpected(raw.error());
  }
  auto parsed = util::parseJson(*raw);
  if (!parsed) {
    return std::unexpected(withContext(parsed.error(), "decode metadata of " + path));
  }
  if (!parsed->is_object()) {
    return fail("decode metadata of " + path + ": not a JSON object");
  }
  return parsed;
}

}  // namespace

Error wrapXattrError(Error err) {
  if (err.code == EOPNOTSUPP) {
    err.message = util::formatText(
        "%v: make sure xattr is enabled on your host filesystem (eg. on ext4, add the "
        "user_xattr option)",
        err);
  }
  return err;
}

Result<size_t> getXattr(const std::string& path, std::string_view name, std::span<char> buf) {
  // An empty buf makes Linux return the attribute's current length without copying anything.
  const ssize_t n = ::getxattr(path.c_str(), userName(name).c_str(), buf.data(), buf.size());
  if (n < 0) {
    return std::unexpected(xattrError("getxattr", path, name, errno));
  }
  return static_cast<size_t>(n);
}

Status setXattr(const std::string& path, std::string_view name, std::span<const char> value,
                int flags) {
  if (::setxattr(path.c_str(), userName(name).c_str(), value.data(), value.size(), flags) != 0) {
    return std::unexpected(setError(path, name, value.size(), errno));
  }
  return {};
}

Status setXattrFd(int fd, const std::string& path, std::string_view name,
                  std::span<const char> value, int flags) {
  if (::fsetxattr(fd, userName(name).c_str(), value.data(), value.size(), flags) != 0) {
    return std::unexpected(setError(path, name, value.size(), errno));
  }
  return {};
}

Result<std::string> getXattrAll(const std::string& path, std::string_view name) {
  const std::string full = userName(name);
  return readGrowing(path, name, [&](char* data, size_t size) {
    return ::getxattr(path.c_str(), full.c_str(), data, size);
  });
}

Result<std::string> getXattrAllFd(int fd, const std::string& path, std::string_view name) {
  const std::string full = userName(name);
  return readGrowing(path, name, [&](char* data, size_t size) {
    return ::fgetxattr(fd, full.c_str(), data, size);
  });
}

Result<util::Json> readJsonMeta(const std::string& path) {
  return decodeMeta(path, getXattrAll(path, kMetaAttribute));
}

Result<util::Json> readJsonMetaFd(int fd, const std::string& path) {
  return decodeMeta(path, getXattrAllFd(fd, path, kMetaAttribute));
}

Status writeJsonMeta(const std::string& path, const util::Json& meta) {
  const std::string text = util::dumpJson(meta);
  return setXattr(path, kMetaAttribute, text);
}

Status writeJsonMetaFd(int fd, const std::string& path, const util::Json& meta) {
  const std::string text = util::dumpJson(meta);
  return setXattrFd(fd, path, kMetaAttribute, text);
}

Status rewriteJsonMetaFd(int fd, const std::string& path,
                         const std::function<Status(util::Json&)>& change) {
  // The zeroed l_start and l_len make the lock cover the whole file, however long it grows, and
  // l_pid must be 0 for this kind of lock.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  while (::fcntl(fd, F_OFD_SETLKW, &lock) != 0) {
    if (errno != EINTR) {
      return std::unexpected(errorFromErrno(errno, "lock " + path));
    }
  }
  // Releases the lock on each return below. The lock belongs to the open file description, so
  // without this it would stay held for as long as the caller keeps fd open.
  struct Unlock {
    int fd;
    ~Unlock() {
      struct flock unlock {};
      unlock.l_type = F_UNLCK;
      unlock.l_whence = SEEK_SET;
      (void)::fcntl(fd, F_OFD_SETLK, &unlock);
    }
  } unlockOnExit{fd};
  auto meta = readJsonMetaFd(fd, path);
  if (!meta) {
    // Only an absent attribute counts as an empty record. Any other failure, such as text that
    // does not parse, stops here, so a record that could not be read is not overwritten.
    if (meta.error().code != ENODATA) {
      return std::unexpected(meta.error());
    }
    meta = util::Json::object();
  }
  // A full copy, since change edits the record in place and the comparison below needs the old
  // state.
  const util::Json before = *meta;
  if (auto changed = change(*meta); !changed) {
    return changed;
  }
  if (*meta == before) {
    return {};  // a file without a record keeps having none
  }
  return writeJsonMetaFd(fd, path, *meta);
}

}  // namespace hollin::store
