// The open multipart uploads of a bucket, in key order, with common prefixes and resumption
// from a key and upload-id marker as ListMultipartUploads pages them. Reads the upload
// records on every call (nothing is cached, so every server sharing a store sees the same).
// Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/file_metadata.h"
#include "util/error.h"

namespace hollin::store {

// One open upload.
struct MultiUpload {
  std::string uploadId;
  std::string key;
  FileTime initiated{};  // when its record was written
};

struct UploadListQuery {
  std::string prefix;
  std::string delimiter;
  // Resume after this key; with uploadIdMarker, also after the uploads of exactly this key up
  // to and including that id. Without a key marker the upload-id marker is ignored.
  std::string keyMarker;
  std::string uploadIdMarker;
  int64_t maxUploads = 1000;
};

struct UploadListing {
  std::vector<MultiUpload> uploads;         // by key, then upload id, in byte order
  std::vector<std::string> commonPrefixes;  // in byte order
  bool truncated = false;
  // When truncated: the last entry of this page, to be handed back as the markers of the
  // next one (a common prefix gives an empty upload-id marker).
  std::string nextKeyMarker;
  std::string nextUploadIdMarker;
};

// Lists the uploads whose key begins with the prefix. With a delimiter, keys that hold it
// after the prefix are rolled up into one common prefix (up to and including the delimiter)
// instead of being listed. Uploads and common prefixes form one sequence in byte order (a
// prefix sorts by its text), of which a page holds at most maxUploads entries starting after
// the markers; a common prefix equal to or before the key marker is not listed again, so
// over all pages every upload and common prefix appears exactly once. maxUploads below 1
// lists nothing (not truncated). Records that cannot be read are skipped. Fails only when
// the bucket or its "tmp_multi" folder cannot be read (a missing folder lists nothing).
Result<UploadListing> listMultipartUploads(std::string_view bucketMount,
                                           const UploadListQuery& query);

}  // namespace hollin::store
