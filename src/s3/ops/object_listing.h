// ListObjects (both versions) and ListObjectVersions: pages of a bucket's keys and common
// prefixes written as S3 XML. Each call runs on its request's task and keeps no state.
#pragma once

#include <cstdint>
#include <string>

#include "accounts/larder_access.h"
#include "s3/answers/server_writer.h"
#include "s3/larder.h"

namespace hollin::s3 {

// One page of a listing.
struct ListObjectsPage {
  std::string bucketDir;    // the bucket mount
  std::string startFolder;  // listingStartFolder(prefix)
  std::string delimiter;
  std::string prefix;
  std::string marker;    // entries after it; a common prefix (isCommonPrefixMarker) skips all
                         // objects
  int64_t pageSize = 0;  // entries to write at most (objects and common prefixes)
  bool urlEncode = false;
  bool fetchOwner = false;  // each entry names its owner
};

struct ListObjectsOutcome {
  int64_t count = 0;       // entries written, for KeyCount
  std::string nextMarker;  // the last entry written when the page is truncated, else ""
};

// Writes the page's entries: first the objects after the marker ("\n<Contents>" with Key,
// ETag, Size, LastModified, StorageClass, Owner when asked),
// then the common prefixes ("\n<CommonPrefixes>"; all of them, or only those after a
// marker that is a common prefix), stopping once pageSize entries are written. Always
// in ascending key order. Unreadable folders are logged at debug level and skipped.
ListObjectsOutcome listS3ObjectsImpl(Larder& larder, ServerWriter& out,
                                     const accounts::LarderAccess& account,
                                     const ListObjectsPage& page);

}  // namespace hollin::s3
