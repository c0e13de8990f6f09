// ListObjects (versions 1 and 2) and ListObjectVersions over the key-ordered bucket walk.
#include "s3/ops/object_listing.h"

#include <algorithm>
#include <chrono>

#include "log/log_level.h"
#include "log/log_message.h"
#include "s3/answers/s3_errors.h"
#include "s3/answers/s3_xml.h"
#include "s3/answers/server_log.h"
#include "s3/ops/acl.h"
#include "s3/ops/object_walk.h"
#include "s3/ops/operations.h"
#include "s3/request_values.h"
#include "s3/s3_time.h"
#include "s3/url_encoding.h"
#include "store/datasets.h"
#include "store/file_metadata.h"
#include "util/base64.h"
#include "util/strings.h"

namespace hollin::s3 {
namespace {

// Answers bucket listings by pulling items from an ObjectWalk over the bucket's mount point and
// writing them out as XML. Both handlers find the mount and check the query through
// readListingQuery before the success document begins, so a bad value can still be answered as an
// error. s3ListObjects writes entries while listS3ObjectsImpl walks and puts the truncation result
// after them. s3ListObjectVersions holds its page in memory first, because its truncation elements
// come before the entries. Results of writes are dropped here, so a failed write does not stop a
// walk.
void writeText(ServerWriter& out, std::string_view text) {
  (void)out.write(std::span<const char>(text.data(), text.size()));
}

// A failure of a listing, whose resource is the bucket.
std::unexpected<S3Error> listingFailure(const S3Call& call, S3ErrorCode code, std::string message,
                                        std::string step = {}) {
  return s3Fail(code, std::move(message), std::move(step), "/" + std::string(call.bucket));
}

// May come back empty; both kinds of entry then leave out LastModified instead of sending an empty
// element.
std::string lastModifiedText(const struct stat& info) {
  return maybeFormatS3Time(
      std::chrono::time_point_cast<TimePoint::duration>(store::modificationTime(info)));
}

void writePrefixEntry(ServerWriter& out, const std::string& prefix, bool urlEncode) {
  writeText(out, "\n<CommonPrefixes><Prefix>");
  out.writeXmlString(urlEncode ? encodeUrlString(prefix, false) : prefix);
  writeText(out, "</Prefix></CommonPrefixes>");
}

// A folder object holds no bytes, whatever size its directory has on disk.
int64_t entrySize(const WalkItem& item) { return item.isFolder ? 0 : item.info.st_size; }

// The entry's ETag as GET and HEAD answer it: the recorded one ("" without a record), an
// empty body's for a folder object. One attribute read per object.
std::string entryEtag(const WalkItem& item) {
  return "\"" +
         (item.isFolder ? std::string(store::kEmptyContentEtag)
                        : store::readRecordedEtag(item.path)) +
         "\"";
}

void writeObjectEntry(ServerWriter& out, const WalkItem& item, const ListObjectsPage& page,
                      const accounts::LarderAccess& account) {
  writeText(out, "\n<Contents>");
  writeXmlTagString(out, "Key", page.urlEncode ? encodeUrlString(item.key, false) : item.key);
  writeXmlTagString(out, "ETag", entryEtag(item));
  writeXmlTagInteger(out, "Size", entrySize(item));
  if (const std::string modified = lastModifiedText(item.info); !modified.empty()) {
    writeXmlTagString(out, "LastModified", modified);
  }
  writeXmlTagString(out, "StorageClass", "STANDARD");
  if (page.fetchOwner) {
    writeOwnerElement(out, account);
  }
  writeText(out, "</Contents>");
}

// Continuation tokens are opaque to clients: the page's last key as it is, or, when the key
// holds bytes an XML document would not carry back exactly (control characters, anything
// beyond ASCII, which may not be UTF-8) or begins like such a token, the key in URL-safe
// Base64 after this prefix.
constexpr std::string_view kEncodedTokenPrefix = "hollin-b64:";

std::string continuationTokenOf(const std::string& key) {
  const bool plain =
      !key.starts_with(kEncodedTokenPrefix) && std::all_of(key.begin(), key.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
      });
  return plain ? key : std::string(kEncodedTokenPrefix) + util::encodeBase64Url(key);
}

// The key a continuation token stands for; a token not made by continuationTokenOf (a
// client's own) is taken as a key.
std::string keyOfContinuationToken(const std::string& token) {
  if (token.starts_with(kEncodedTokenPrefix)) {
    if (auto key =
            util::decodeBase64Url(std::string_view(token).substr(kEncodedTokenPrefix.size()))) {
      return std::string(key->begin(), key->end());
    }
  }
  return token;
}

std::function<void(const Error&)> readErrorLogger(Larder& larder,
                                                  const accounts::LarderAccess& account,
                                                  std::string_view operation) {
  return [&larder, &account, operation](const Error& err) {
    logServerMessage(larder, &account, operation, "", log::kDebug, log::kDebug,
                     log::LogMessage::format("read folder: %s", err.message));
  };
}

// The query values every listing reads, checked.
struct ListingQuery {
  std::string prefix;
  std::string delimiter;
  std::string startFolder;
  // Zero is accepted: both handlers then skip the walk and answer with no entries and IsTruncated
  // false.
  int64_t pageSize = 0;
  bool urlEncode = false;
};

S3Result<ListingQuery> readListingQuery(const S3Call& call, std::string_view endpoint) {
  const QueryMap& query = call.request.query;
  ListingQuery out;
  out.prefix = query.first("prefix");
  out.delimiter = query.first("delimiter");
  out.urlEncode = util::toLower(query.first("encoding-type")) == "url";
  auto pageSize = validateS3ItemCount(query.first("max-keys"), 1000, endpoint, "MaxKeys");
  if (!pageSize) {
    return listingFailure(call, S3ErrorCode::InvalidArgument, pageSize.error().message,
                          "validateS3ItemCount");
  }
  out.pageSize = *pageSize;
  auto start = listingStartFolder(out.prefix);
  if (!start) {
    return listingFailure(call, S3ErrorCode::InvalidArgument, start.error().message);
  }
  out.startFolder = *start;
  return out;
}

}  // namespace

ListObjectsOutcome listS3ObjectsImpl(Larder& larder, ServerWriter& out,
                                     const accounts::LarderAccess& account,
                                     const ListObjectsPage& page) {
  const auto started = std::chrono::steady_clock::now();
  ListObjectsOutcome outcome;
  std::string last;
  bool truncated = false;
  // A marker that is a common prefix: every object was sent before it.
  const bool markerIsPrefix = isCommonPrefixMarker(page.marker, page.prefix, page.delimiter);
  ObjectWalkOptions options{page.bucketDir,
                            page.startFolder,
                            page.prefix,
                            page.delimiter,
                            "",
                            true,
                            false,
                            readErrorLogger(larder, account, "s3ListObjects")};
  if (!markerIsPrefix) {
    options.after = page.marker;
    ObjectWalk walk(options);
    while (auto item = walk.next()) {
      if (outcome.count >= page.pageSize) {
        truncated = true;
        break;
      }
      writeObjectEntry(out, *item, page, account);
      ++outcome.count;
      last = std::move(item->key);
    }
  }
  if (!truncated && !page.delimiter.empty()) {
    options.after = markerIsPrefix ? page.marker : "";
    options.wantObjects = false;
    options.wantPrefixes = true;
    ObjectWalk walk(options);
    while (auto item = walk.next()) {
      if (outcome.count >= page.pageSize) {
        truncated = true;
        break;
      }
      writePrefixEntry(out, item->key, page.urlEncode);
      ++outcome.count;
      last = std::move(item->key);
    }
  }
  if (truncated) {
    outcome.nextMarker = std::move(last);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  logServerMessage(larder, &account, "s3ListObjects", "", log::kDebug, log::kDebug,
                   log::LogMessage::format("took %d ms\n", static_cast<int64_t>(took.count())));
  return outcome;
}

S3Status s3ListObjects(const S3Call& call) {
  auto mount = store::getAccountMountPoint(call.larder, call.account.access, call.bucket);
  if (!mount) {
    return listingFailure(call, S3ErrorCode::NoSuchBucket, mount.error().message,
                          "getAccountMountPoint");
  }
  logServerMessage(call.larder, &call.account, "s3ListObjects", "", log::kDebug, log::kDebug,
                   log::LogMessage::format("query %s", redactQuery(call.request.rawQuery)));
  const QueryMap& query = call.request.query;
  const bool version2 = query.first("list-type") == "2";
  const bool unordered = util::equalsIgnoreCase(query.first("allow-unordered"), "true");
  const std::string delimiter = query.first("delimiter");
  if (unordered && !delimiter.empty()) {
    return listingFailure(call, S3ErrorCode::InvalidArgument,
                          "unsorted ListObjects requests must not use the delimiter parameter");
  }
  const std::string marker = query.first("marker");
  const std::string startAfter = query.first("start-after");
  const std::string token = query.first("continuation-token");
  auto listing = readListingQuery(call, "ListObjects");
  if (!listing) {
    return std::unexpected(listing.error());
  }
  // Unordered answers come sorted too: the walk yields keys in order at no extra cost.
  // Version 1 entries name their owner unasked, as in S3; version 2 ones when asked.
  ListObjectsPage page{*mount,
                       listing->startFolder,
                       delimiter,
                       listing->prefix,
                       version2 ? std::max(keyOfContinuationToken(token), startAfter) : marker,
                       listing->pageSize,
                       listing->urlEncode,
                       !version2 || util::equalsIgnoreCase(query.first("fetch-owner"), "true")};
  beginS3SuccessfulXml(call.larder, call.out, call.request);
  writeText(call.out, "<ListBucketResult>");
  ListObjectsOutcome outcome;
  if (page.pageSize > 0) {
    outcome = listS3ObjectsImpl(call.larder, call.out, call.account, page);
  }
  // With url encoding, clients decode these elements too, so they are encoded alike.
  auto echo = [&](const std::string& text) {
    return page.urlEncode ? encodeUrlString(text, false) : text;
  };
  // S3 encodes the echoed prefix in version 2 only; clients decode it only there.
  writeXmlTagString(call.out, "Prefix", version2 ? echo(page.prefix) : page.prefix);
  if (!delimiter.empty()) {
    writeXmlTagString(call.out, "Delimiter", echo(delimiter));
  }
  if (version2) {
    writeXmlTagInteger(call.out, "KeyCount", outcome.count);
    writeXmlTagString(call.out, "ContinuationToken", token);
    if (!startAfter.empty()) {
      writeXmlTagString(call.out, "StartAfter", echo(startAfter));
    }
  } else {
    writeXmlTagString(call.out, "Marker", echo(marker));
  }
  if (!outcome.nextMarker.empty()) {
    if (version2) {
      writeXmlTagString(call.out, "NextContinuationToken", continuationTokenOf(outcome.nextMarker));
    } else if (!delimiter.empty()) {
      writeXmlTagString(call.out, "NextMarker", echo(outcome.nextMarker));
    }
  }
  if (page.urlEncode) {
    writeXmlTagString(call.out, "EncodingType", "url");
  }
  writeXmlTagInteger(call.out, "MaxKeys", page.pageSize);
  writeXmlTagString(call.out, "Name", call.bucket);
  writeXmlTagString(call.out, "IsTruncated", outcome.nextMarker.empty() ? "false" : "true");
  writeText(call.out, "</ListBucketResult>");
  return {};
}

S3Status s3ListObjectVersions(const S3Call& call) {
  auto mount = store::getAccountMountPoint(call.larder, call.account.access, call.bucket);
  if (!mount) {
    return listingFailure(call, S3ErrorCode::NoSuchBucket, mount.error().message,
                          "getAccountMountPoint");
  }
  auto listing = readListingQuery(call, "ListObjectVersions");
  if (!listing) {
    return std::unexpected(listing.error());
  }
  const QueryMap& query = call.request.query;
  const std::string keyMarker = query.first("key-marker");
  const std::string versionMarker = query.first("version-id-marker");

  // Versions are not kept: every current object is its own only ("null") version, and
  // objects and common prefixes share one ordered page, as for an unversioned bucket.
  std::vector<WalkItem> items;
  bool truncated = false;
  if (listing->pageSize > 0) {
    ObjectWalk walk({*mount, listing->startFolder, listing->prefix, listing->delimiter, keyMarker,
                     true, true,
                     readErrorLogger(call.larder, call.account, "s3ListObjectVersions")});
    while (auto item = walk.next()) {
      if (static_cast<int64_t>(items.size()) >= listing->pageSize) {
        truncated = true;
        break;
      }
      items.push_back(std::move(*item));
    }
  }
  auto echo = [&](const std::string& text) {
    return listing->urlEncode ? encodeUrlString(text, false) : text;
  };
  ServerWriter& out = call.out;
  beginS3SuccessfulXml(call.larder, out, call.request);
  writeText(out, "<ListVersionsResult>");
  writeXmlTagString(out, "IsTruncated", truncated ? "true" : "false");
  writeXmlTagString(out, "KeyMarker", echo(keyMarker));
  writeXmlTagString(out, "VersionIdMarker", versionMarker);
  if (truncated) {
    writeXmlTagString(out, "NextKeyMarker", echo(items.back().key));
    writeXmlTagString(out, "NextVersionIdMarker", "null");
  }
  writeXmlTagString(out, "Name", call.bucket);
  writeXmlTagString(out, "Prefix", echo(listing->prefix));
  if (!listing->delimiter.empty()) {
    writeXmlTagString(out, "Delimiter", echo(listing->delimiter));
  }
  writeXmlTagInteger(out, "MaxKeys", listing->pageSize);
  if (listing->urlEncode) {
    writeXmlTagString(out, "EncodingType", "url");
  }
  for (const WalkItem& item : items) {
    if (item.isPrefix) {
      writePrefixEntry(out, item.key, listing->urlEncode);
      continue;
    }
    writeText(out, "\n<Version>");
    writeXmlTagString(out, "Key", echo(item.key));
    writeXmlTagString(out, "VersionId", "null");
    writeXmlTagString(out, "IsLatest", "true");
    if (const std::string modified = lastModifiedText(item.info); !modified.empty()) {
      writeXmlTagString(out, "LastModified", modified);
    }
    writeXmlTagString(out, "ETag", entryEtag(item));
    writeXmlTagInteger(out, "Size", entrySize(item));
    writeXmlTagString(out, "StorageClass", "STANDARD");
    writeOwnerElement(out, call.account);
    writeText(out, "</Version>");
  }
  writeText(out, "</ListVersionsResult>");
  return {};
}

}  // namespace hollin::s3
