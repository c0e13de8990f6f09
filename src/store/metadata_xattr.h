// Object metadata in user extended attributes: the JSON record under "user.larder-meta".
// Every name given here is without the "user." prefix, which is added. Safe from any thread.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace hollin::store {

// The attribute holding an object's metadata record.
inline constexpr std::string_view kMetaAttribute = "larder-meta";

// Turns "operation not supported" (EOPNOTSUPP) into a hint about enabling user_xattr; other
// errors pass unchanged.
Error wrapXattrError(Error err);

// Reads the attribute into buf; returns its length. ERANGE when buf is too small, ENODATA
// when the attribute is absent.
Result<size_t> getXattr(const std::string& path, std::string_view name, std::span<char> buf);
// Creates or replaces (flags 0), or XATTR_CREATE / XATTR_REPLACE.
Status setXattr(const std::string& path, std::string_view name, std::span<const char> value,
                int flags = 0);

// The whole value of an attribute of any size (from a 2048-byte start, growing by seven
// tenths plus one while it does not fit). Fails with ENODATA when it is absent.
Result<std::string> getXattrAll(const std::string& path, std::string_view name);
// The same through an open file, so the value belongs to exactly the file being read even
// while its path is replaced. `path` only names the file in errors.
Result<std::string> getXattrAllFd(int fd, const std::string& path, std::string_view name);
Status setXattrFd(int fd, const std::string& path, std::string_view name,
                  std::span<const char> value, int flags = 0);

// The metadata record of a file: a JSON object. Fails on a missing attribute (ENODATA) or a
// value that is not a JSON object.
Result<util::Json> readJsonMeta(const std::string& path);
Result<util::Json> readJsonMetaFd(int fd, const std::string& path);
// Writes the record compactly with sorted member names (create or replace).
Status writeJsonMeta(const std::string& path, const util::Json& meta);
Status writeJsonMetaFd(int fd, const std::string& path, const util::Json& meta);

// Changes the record of an existing file in place: reads it (an empty object when the file
// has none), lets change edit it and writes it back, all under an exclusive
// open-file-description lock on the file, so that requests rewriting one object's record at
// once (its tags, a copy onto itself, an append) never lose each other's change. The lock
// follows the inode: a write that replaced the object meanwhile is untouched. fd must be open
// for writing; a failure of change is returned and nothing is written, and so is a record the
// change left as it was. Blocking while
// another rewriter holds the file: run it off the I/O threads.
Status rewriteJsonMetaFd(int fd, const std::string& path,
                         const std::function<Status(util::Json&)>& change);

}  // namespace hollin::store
