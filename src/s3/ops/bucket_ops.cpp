// The bucket-level operations: ListBuckets, CreateBucket, HeadBucket and DeleteBucket. Each
// runs on its request's task and keeps no state.
#include "s3/ops/bucket_ops.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <thread>

#include "s3/answers/s3_errors.h"
#include "s3/answers/s3_xml.h"
#include "s3/answers/server_log.h"
#include "s3/ops/acl.h"
#include "s3/ops/object_walk.h"
#include "s3/ops/operations.h"
#include "s3/request_values.h"
#include "s3/s3_time.h"
#include "store/bucket_lock.h"
#include "store/command_runner.h"
#include "store/datasets.h"
#include "store/file_metadata.h"
#include "store/multipart_files.h"
#include "util/format.h"
#include "util/strings.h"

namespace hollin::s3 {
namespace {

// A failure of a bucket operation, whose resource is the bucket.
std::unexpected<S3Error> bucketFailure(const S3Call& call, S3ErrorCode code, std::string message,
                                       std::string step = {}) {
  return s3Fail(code, std::move(message), std::move(step), "/" + std::string(call.bucket));
}

void writeText(ServerWriter& out, std::string_view text) {
  (void)out.write(std::span<const char>(text.data(), text.size()));
}

// Only an interrupted call is repeated. Any other failure, including a folder that already exists,
// ends the loop and is not reported.
void makeFolder(const std::string& path) {
  while (::mkdir(path.c_str(), 0755) != 0 && errno == EINTR) {
  }
}

// Destroys the bucket's dataset, retrying for ten seconds while it is busy; returns the last
// failure. Blocking.
Status destroyBucketDataset(const S3Call& call, std::string name) {
  for (int attempt = 0;;) {
    auto destroyed = store::queryDestroyDataset(call.larder, name);
    const int code = destroyed.status ? 0 : destroyed.status.error().code;
    // The caller passes a mount path, but a dataset name has no leading slash: on EINVAL "/pool/b"
    // is retried as "pool/b". A second EINVAL is returned, because the slash is gone by then. The
    // retry counts as one of the ten attempts.
    if (code == EINVAL && name.starts_with('/')) {
      name.erase(0, name.find_first_not_of('/'));
      ++attempt;
      continue;
    }
    if (code == EBUSY && attempt < 10) {
      logServerMessage(call.larder, &call.account, "s3DeleteBucket", "", log::kDebug, log::kDebug,
                       "dataset busy, retrying in 1 second...");
      // Flushes the file system that holds the dataset before waiting; its result is ignored, as
      // the next destroy shows whether it helped.
      store::runCommand("sync", {"-f", "/" + name});
      std::this_thread::sleep_for(std::chrono::seconds(1));
      ++attempt;
      continue;
    }
    return destroyed.status;
  }
}

}  // namespace

bool bucketHoldsObjects(const std::string& bucketPath) {
  bool unreadable = false;
  ObjectWalk walk(
      {bucketPath, "", "", "", "", true, false, [&](const Error&) { unreadable = true; }});
  // A folder that cannot be read may hold objects: such a bucket is kept.
  return walk.next().has_value() || unreadable;
}

// Writes one page and returns the token for the next, or an empty string when nothing is left.
// With a page size of 2 and the names bkt-a, bkt-b and bkt-c, the first call writes two and
// returns bkt-b; passing that back writes bkt-c and returns nothing.
std::string listS3BucketsImpl(ServerWriter& out, std::vector<std::string> names,
                              const std::string& accountPath, std::string_view prefix,
                              int64_t pageSize, std::string_view continuationToken) {
  if (!prefix.empty()) {
    std::erase_if(names, [&](const std::string& n) { return !n.starts_with(prefix); });
  }
  if (names.empty()) {
    return {};
  }
  // Paging relies on this order: the token is the last name written, and the next page skips every
  // name up to and including it.
  std::sort(names.begin(), names.end());
  int64_t written = 0;
  std::string last;
  for (const auto& name : names) {
    if (!continuationToken.empty() && name <= continuationToken) {
      continue;
    }
    // Invalid names are dropped before the page-size test, so they use up no room and cannot cause
    // a token that leads to an empty page.
    if (!validateBucketName(name)) {
      continue;
    }
    if (written >= pageSize) {
      return last;
    }
    writeText(out, "\n<Bucket>");
    writeXmlTagString(out, "Name", name);
    // The date is optional: if it cannot be read, or falls before 1900, the bucket is listed
    // without CreationDate rather than failing the listing.
    if (auto created = store::getFileCreationDate(accountPath + "/" + name); created) {
      const auto time = std::chrono::time_point_cast<TimePoint::duration>(*created);
      if (std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(time)).year() >=
          std::chrono::year(1900)) {
        writeXmlTagString(out, "CreationDate", formatS3Time(time));
      }
    }
    writeText(out, "</Bucket>");
    ++written;
    last = name;
  }
  return {};
}

S3Status s3ListBuckets(const S3Call& call) {
  auto pageSize = validateS3ItemCount(call.request.query.first("max-buckets"), 10000, "ListBuckets",
                                      "MaxBuckets");
  if (!pageSize) {
    return s3Fail(S3ErrorCode::InvalidArgument, pageSize.error().message, "validateS3ItemCount",
                  "/");
  }
  const std::string token = call.request.query.first("continuation-token");
  const std::string prefix = call.request.query.first("prefix");
  beginS3SuccessfulXml(call.larder, call.out, call.request);
  writeText(call.out, "<ListAllMyBucketsResult>");
  writeOwnerElement(call.out, call.account);
  writeText(call.out, "<Buckets>");
  std::string next;
  auto accountPath = store::buildAccountPath(call.larder.zpool, call.account.access, "");
  if (accountPath && !accountPath->empty() && *pageSize > 0) {
    const std::string absolute =
        call.larder.shouldUseFolderAsPool ? *accountPath : "/" + *accountPath;
    next = listS3BucketsImpl(call.out,
                             store::listInnerAccountDatasets(call.larder, call.account.access),
                             absolute, prefix, *pageSize, token);
  }
  writeText(call.out, "\n</Buckets>");
  if (!prefix.empty()) {
    writeXmlTagString(call.out, "Prefix", prefix);
  }
  if (!next.empty()) {
    writeXmlTagString(call.out, "ContinuationToken", next);
  }
  writeText(call.out, "</ListAllMyBucketsResult>");
  return {};
}

S3Status s3CreateBucket(const S3Call& call) {
  if (call.bucket.empty()) {
    return bucketFailure(call, S3ErrorCode::InvalidArgument, "Bucket name was not provided");
  }
  // Names that were allowed once stay reachable; only new buckets follow S3's present rules,
  // and a bucket made under the older ones is still one that exists.
  if (auto named = validateNewBucketName(call.bucket); !named) {
    if (store::getAccountMountPoint(call.larder, call.account.access, call.bucket)) {
      return bucketFailure(call, S3ErrorCode::BucketAlreadyOwnedByYou,
                           "a bucket already exists with this name");
    }
    return bucketFailure(call, S3ErrorCode::InvalidBucketName, named.error().message,
                         "validateNewBucketName");
  }
  // In a pool this runs `zfs` and waits for the mount daemon.
  Result<store::AccountDataset> created = fail("");
  runBlocking(call.request, [&] {
    created = store::maybeCreateAccountDataset(call.larder, call.account.access, call.bucket);
  });
  if (!created) {
    // The one errno mapping: a name the store refuses is the request's fault, a store that
    // is full or out of inodes (ENOSPC, EDQUOT) or failing is the server's.
    Error err = created.error();
    err.message = util::formatText("Failed to create bucket: %s", err.message);
    S3Error failure =
        s3ErrorFromStore(err, "maybeCreateAccountDataset", S3ErrorCode::InternalError);
    failure.resource = "/" + std::string(call.bucket);
    return std::unexpected(std::move(failure));
  }
  // Buckets live inside their account's folder, so an existing one is always the caller's.
  if (created->existedAlready) {
    return bucketFailure(call, S3ErrorCode::BucketAlreadyOwnedByYou,
                         "a bucket already exists with this name");
  }
  makeFolder(created->path + "/0");
  makeFolder(created->path + "/staging");
  logServerMessage(
      call.larder, &call.account, "s3CreateBucket", "", log::kDebug, log::kDebug,
      log::LogMessage::format("put bucket size %d %s @ %s", call.size, call.bucket, created->path));
  return {};
}

S3Status s3HeadBucket(const S3Call& call) {
  auto path = store::getAccountMountPoint(call.larder, call.account.access, call.bucket);
  S3Error failure;
  if (!path) {
    failure = s3ErrorFromStore(path.error(), "getAccountMountPoint", S3ErrorCode::NoSuchBucket);
  } else if (path->empty()) {
    failure = s3Error(S3ErrorCode::NoSuchBucket, "no bucket folder", "getAccountMountPoint");
  } else {
    return {};
  }
  // A HEAD answer has no body: the status tells.
  failure.statusOnly = true;
  failure.resource = "/" + std::string(call.bucket);
  return std::unexpected(std::move(failure));
}

S3Status s3DeleteBucket(const S3Call& call) {
  if (!call.account.allowBucketDeletion) {
    return bucketFailure(call, S3ErrorCode::MethodNotAllowed, "Deleting buckets is not permitted");
  }
  auto path = store::getAccountMountPoint(call.larder, call.account.access, call.bucket);
  if (!path) {
    return bucketFailure(call, S3ErrorCode::NoSuchBucket, path.error().message,
                         "getAccountMountPoint");
  }
  // Held until the bucket is gone: a multipart completion places its object before the
  // deletion looks (and the bucket is not empty) or finds the bucket gone and fails.
  Result<store::BucketLock> lock = fail("not locked");
  runBlocking(call.request,
              [&] { lock = store::BucketLock::acquire(*path, store::LockMode::exclusive); });
  if (!lock) {
    if (lock.error().code == ENOENT) {
      return bucketFailure(call, S3ErrorCode::NoSuchBucket, lock.error().message, "BucketLock");
    }
    return bucketFailure(call, S3ErrorCode::InternalError, lock.error().message, "BucketLock");
  }
  // A bucket is empty when a listing of it would be; open uploads go with it, as in S3.
  if (bucketHoldsObjects(*path)) {
    return bucketFailure(call, S3ErrorCode::BucketNotEmpty,
                         "The bucket you tried to delete is not empty");
  }
  if (auto uploads = store::listUploadIds(*path)) {
    for (const std::string& id : *uploads) {
      // One busy with a part or a completion (which waits for this lock) goes with the
      // folder below.
      (void)store::abortMultipartUpload(*path, id, store::LockWait::noWait);
    }
  }
  // In a pool, destroying runs `zfs` and may wait out a busy dataset.
  Status destroyed;
  runBlocking(call.request, [&] { destroyed = destroyBucketDataset(call, *path); });
  if (!destroyed) {
    if (destroyed.error().code == EBUSY) {
      S3Error busy = s3Error(S3ErrorCode::NoSuchBucket, destroyed.error().message,
                             "queryDestroyDataset", "/" + std::string(call.bucket));
      busy.statusOnly = true;
      return std::unexpected(std::move(busy));
    }
    // A bucket that is still there was not deleted, whatever else the failure says.
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0) {
      return bucketFailure(call, S3ErrorCode::InternalError, destroyed.error().message,
                           "queryDestroyDataset");
    }
    // Gone all the same: the deletion stands, and the failure is only logged.
    logServerError(call.larder, &call.account, "s3DeleteBucket", "queryDestroyDataset",
                   &destroyed.error());
  }
  call.out.writeHeader(204);
  return {};
}

}  // namespace hollin::s3
