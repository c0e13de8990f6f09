#include "store/file_metadata.h"

#include <openssl/evp.h>

#include "store/fs_ops.h"
#include "store/metadata_xattr.h"

namespace hollin::store {
namespace {

FileTime fromTimespec(const struct timespec& ts) {
  return FileTime(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

std::string folderEtag(const std::string& path) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(path.data(), path.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length && hex.size() < 32; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

}  // namespace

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
  while (!object.empty() && object.back() == '/') {
    object.remove_suffix(1);
  }
  meta.object = std::string(object);
  meta.resolved = path;
  meta.lastModified = modificationTime(st);
  meta.isFolder = S_ISDIR(st.st_mode);
  if (meta.isFolder) {
    meta.etag = folderEtag(meta.resolved);
    meta.props["content-type"] = "application/x-directory";
  } else {
    meta.fileSize = st.st_size;
    auto record = fd >= 0 ? readJsonMetaFd(fd, path) : readJsonMeta(path);
    if (record) {
      for (const auto& [name, value] : record->items()) {
        if (value.is_string()) {
          meta.props[name] = value.get<std::string>();
        }
      }
      if (auto it = meta.props.find("etag"); it != meta.props.end()) {
        meta.etag = it->second;
      }
    }
  }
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
