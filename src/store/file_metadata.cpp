/*
 * Builds the description of a stored object from two sources: its stat record and the JSON held in
 * one extended attribute. getFileMetadata assembles the full record, while readRecordedEtag takes
 * a shorter way to the tag alone and needs only a path. Both try the parser for plain string
 * objects first and turn to the general JSON parser when that one declines. Nothing is kept
 * between calls.
 */
#include "store/file_metadata.h"

#include <cerrno>

#include "store/fs_ops.h"
#include "store/metadata_xattr.h"
#include "util/json.h"

namespace hollin::store {
namespace {

FileTime fromTimespec(const struct timespec& ts) {
  // Adding the two parts also holds before 1970: tv_sec -1 with tv_nsec 500000000 is half a second
  // before the epoch.
  return FileTime(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

// The string members of the file's metadata record (a record that cannot be read adds none).
void readStringMembers(int fd, const std::string& path, std::map<std::string, std::string>& props) {
  auto raw = fd >= 0 ? getXattrAllFd(fd, path, kMetaAttribute) : getXattrAll(path, kMetaAttribute);
  if (!raw) {
    return;
  }
  if (auto plain = util::parsePlainStringObject(*raw)) {
    for (const auto& [name, value] : *plain) {
      props[std::string(name)] = std::string(value);
    }
    return;
  }
  auto record = util::parseJson(*raw);
  if (!record || !record->is_object()) {
    return;
  }
  for (const auto& [name, value] : record->items()) {
    // Members of other types are passed over: {"etag":"x","n":1} adds only "etag".
    if (value.is_string()) {
      props[name] = value.get<std::string>();
    }
  }
}

std::string etagOfRecord(std::string_view raw) {
  if (auto plain = util::parsePlainStringObject(raw)) {
    for (const auto& [name, value] : *plain) {
      if (name == "etag") {
        return std::string(value);
      }
    }
    // The plain parser accepted the record, so a missing name is final and no second parse is
    // needed.
    return {};
  }
  auto record = util::parseJson(raw);
  return record && record->is_object() ? util::jsonString(*record, "etag") : std::string();
}

}  // namespace

std::string readRecordedEtag(const std::string& path) {
  // Records are a few hundred bytes: most fit here, larger ones are read whole.
  char small[2048];
  auto size = getXattr(path, kMetaAttribute, small);
  if (size) {
    return etagOfRecord(std::string_view(small, *size));
  }
  // ERANGE means the value is longer than the buffer, as with 2049 bytes; other errors, such as a
  // missing attribute, end in "".
  if (size.error().code != ERANGE) {
    return {};
  }
  auto raw = getXattrAll(path, kMetaAttribute);
  return raw ? etagOfRecord(*raw) : std::string();
}

FileTime modificationTime(const struct stat& info) { return fromTimespec(info.st_mtim); }

Result<FileMetadata> getFileMetadata(int fd, const struct stat* info, const std::string& path,
                                     std::string_view key) {
  struct stat st {};
  if (info != nullptr) {
    st = *info;
  } else {
    auto looked = fd >= 0 ? statFd(fd, path) : statPath(path);
    if (!looked) {
      return std::unexpected(looked.error());
    }
    st = *looked;
  }
  FileMetadata meta;
  std::string_view object = key;
  // "a/b//" becomes "a/b"; a key of slashes alone becomes empty.
  while (!object.empty() && object.back() == '/') {
    object.remove_suffix(1);
  }
  meta.object = std::string(object);
  meta.resolved = path;
  meta.lastModified = modificationTime(st);
  meta.isFolder = S_ISDIR(st.st_mode);
  if (meta.isFolder) {
    // A folder object holds no bytes: its tag is an empty body's, as in listings.
    meta.etag = std::string(kEmptyContentEtag);
    meta.props["content-type"] = "application/x-directory";
  } else {
    meta.fileSize = st.st_size;
    readStringMembers(fd, path, meta.props);
    if (auto it = meta.props.find("etag"); it != meta.props.end()) {
      meta.etag = it->second;
    }
  }
  // Set for folders and files alike, so the map and the field agree; a file without a recorded tag
  // gets an "etag" entry holding "".
  meta.props["etag"] = meta.etag;
  return meta;
}

Result<FileTime> getFileCreationDate(const std::string& path) {
  auto st = statPath(path);
  if (!st) {
    return std::unexpected(st.error());
  }
  return fromTimespec(st->st_ctim);
}

}  // namespace hollin::store
