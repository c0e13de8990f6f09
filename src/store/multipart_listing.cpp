/*
 * Builds a page by reading the record of every open upload, whatever the page size. Each key is
 * either rolled up into a set of common prefixes or kept as an upload, and the markers drop what
 * earlier pages covered. The two sorted sequences are then merged until the page is full.
 */
#include "store/multipart_listing.h"

#include <algorithm>
#include <set>

#include "store/multipart_files.h"

namespace hollin::store {

Result<UploadListing> listMultipartUploads(std::string_view bucketMount,
                                           const UploadListQuery& query) {
  UploadListing listing;
  if (query.maxUploads < 1) {
    return listing;
  }
  auto ids = listUploadIds(bucketMount);
  if (!ids) {
    return std::unexpected(ids.error());
  }
  const std::string& marker = query.keyMarker;
  std::vector<MultiUpload> uploads;
  std::set<std::string> prefixes;
  for (const std::string& id : *ids) {
    auto record = readUploadRecord(bucketMount, id);
    if (!record || !record->object.starts_with(query.prefix)) {
      continue;
    }
    const std::string& key = record->object;
    if (!query.delimiter.empty()) {
      // The search starts past the query prefix, so a delimiter inside it does not count: with
      // prefix "a/" and delimiter "/", key "a/b/c" rolls up to "a/b/".
      const size_t at = key.find(query.delimiter, query.prefix.size());
      if (at != std::string::npos) {
        std::string prefix = key.substr(0, at + query.delimiter.size());
        // The marker of a page that ended on this prefix, or one past it: listed before.
        if (prefix > marker) {
          prefixes.insert(std::move(prefix));
        }
        continue;
      }
    }
    const bool afterMarker =
        marker.empty() || key > marker ||
        (key == marker && !query.uploadIdMarker.empty() && id > query.uploadIdMarker);
    if (afterMarker) {
      uploads.push_back(MultiUpload{id, key, record->initiated});
    }
  }
  // Ids arrive in no particular order, and the merge below needs the same byte order the set of
  // prefixes has.
  std::sort(uploads.begin(), uploads.end(), [](const MultiUpload& a, const MultiUpload& b) {
    return a.key != b.key ? a.key < b.key : a.uploadId < b.uploadId;
  });

  // Merge both sorted sequences and cut the page.
  auto upload = uploads.begin();
  auto prefix = prefixes.begin();
  int64_t taken = 0;
  while (upload != uploads.end() || prefix != prefixes.end()) {
    // Tested only while an entry remains, so a page filled by the very last entry is not
    // truncated.
    if (taken == query.maxUploads) {
      listing.truncated = true;
      break;
    }
    const bool takeUpload =
        prefix == prefixes.end() || (upload != uploads.end() && upload->key < *prefix);
    if (takeUpload) {
      // The markers are copied before the entry is moved from.
      listing.nextKeyMarker = upload->key;
      listing.nextUploadIdMarker = upload->uploadId;
      listing.uploads.push_back(std::move(*upload++));
    } else {
      listing.nextKeyMarker = *prefix;
      listing.nextUploadIdMarker.clear();
      listing.commonPrefixes.push_back(*prefix++);
    }
    ++taken;
  }
  if (!listing.truncated) {
    listing.nextKeyMarker.clear();
    listing.nextUploadIdMarker.clear();
  }
  return listing;
}

}  // namespace hollin::store
