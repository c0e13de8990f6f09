// The record that describes one stored object to listings, reads and attribute requests,
// and file times. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "util/error.h"

namespace hollin::store {

using FileTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// The MD5 of no bytes: the ETag of every folder object, which reads as an empty object.
inline constexpr std::string_view kEmptyContentEtag = "d41d8cd98f00b204e9800998ecf8427e";

struct FileMetadata {
  std::string object;                        // the key without trailing slashes
  std::string resolved;                      // the path of the object's file or directory
  std::string uploadId;                      // set by the multipart listing only
  std::string etag;                          // without quotes
  std::map<std::string, std::string> props;  // "larder-meta" string members, plus "etag"
  FileTime lastModified{};
  int64_t fileSize = 0;  // 0 for folders
  bool isFolder = false;
};

// Describes the object at `path` (key `key`). The information comes from `info` when given,
// else from the open file `fd` (>= 0), else from stat(2) of the path (its failure is
// returned). A folder's etag is kEmptyContentEtag, with "content-type"
// "application/x-directory", and no attribute is read. A file's metadata is
// read from "larder-meta" (through `fd` when given, so it belongs to the file being read);
// a missing or undecodable record gives no metadata and no error.
Result<FileMetadata> getFileMetadata(int fd, const struct stat* info, const std::string& path,
                                     std::string_view key);

// The "etag" of the file's metadata record, read without building the whole record (one
// attribute read into a small buffer for the usual records of plain strings); "" when the
// file has no record, no "etag" in it, or the record cannot be read. For listings, which
// show every object's ETag.
std::string readRecordedEtag(const std::string& path);

// The path's status-change time (following symbolic links), to the nanosecond.
Result<FileTime> getFileCreationDate(const std::string& path);

// The modification time of a stat record.
FileTime modificationTime(const struct stat& info);

}  // namespace hollin::store
