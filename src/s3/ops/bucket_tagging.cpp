// PutBucketTagging, GetBucketTagging and DeleteBucketTagging: the bucket's tags, in a record
// file of the bucket folder (tagging.h) replaced whole by each change.
#include "s3/answers/s3_errors.h"
#include "s3/answers/s3_xml.h"
#include "s3/body/xml_body.h"
#include "s3/ops/operations.h"
#include "s3/ops/tag_sets.h"
#include "store/datasets.h"

namespace hollin::s3 {
namespace {

std::string bucketResource(const S3Call& call) { return "/" + std::string(call.bucket); }

// Any lookup failure, whatever its cause, is answered as NoSuchBucket with the store's message.
// The resource is already filled in, so the callers pass the error on unchanged.
S3Result<std::string> bucketMount(const S3Call& call) {
  auto mount = store::getAccountMountPoint(call.larder, call.account.access, call.bucket);
  if (!mount) {
    return s3Fail(S3ErrorCode::NoSuchBucket, mount.error().message, "getAccountMountPoint",
                  bucketResource(call));
  }
  return *mount;
}

// Takes a copy of the failure and overwrites its resource, so errors of the body reader, the
// tagging parser and the store all name the bucket.
std::unexpected<S3Error> withBucketResource(const S3Call& call, S3Error failure) {
  failure.resource = bucketResource(call);
  return std::unexpected(std::move(failure));
}

}  // namespace

S3Status s3PutBucketTagging(const S3Call& call) {
  auto mount = bucketMount(call);
  if (!mount) {
    return std::unexpected(mount.error());
  }
  auto body = readXmlBody(
      {call.larder, call.account, call.request, call.size, call.signing, kMaxTaggingBodyBytes});
  if (!body) {
    return withBucketResource(call, body.error());
  }
  // Reading and parsing finish before the store is touched, so a refused document leaves the
  // bucket's present tags as they were.
  auto tags = parseTaggingXml(*body, TagOwner::Bucket);
  if (!tags) {
    return withBucketResource(call, tags.error());
  }
  if (auto stored = storeBucketTagging(*mount, *tags); !stored) {
    return withBucketResource(
        call, s3ErrorFromStore(stored.error(), "storeBucketTagging", S3ErrorCode::NoSuchBucket));
  }
  call.out.writeHeader(204);
  return {};
}

S3Status s3GetBucketTagging(const S3Call& call) {
  auto mount = bucketMount(call);
  if (!mount) {
    return std::unexpected(mount.error());
  }
  auto tags = loadBucketTagging(*mount);
  if (!tags) {
    return s3Fail(S3ErrorCode::InternalError, tags.error().message, "loadBucketTagging",
                  bucketResource(call));
  }
  // Two levels are told apart here: the check above catches a record that could not be loaded,
  // while an empty optional inside a good result means the bucket has no tags. The order matters,
  // because the inner value may be looked at only once the outer one holds.
  if (!*tags) {
    return s3Fail(S3ErrorCode::NoSuchTagSet, "The TagSet does not exist", "loadBucketTagging",
                  bucketResource(call));
  }
  // Starts the successful answer, so each failure has to be returned before this point.
  beginS3SuccessfulXml(call.larder, call.out, call.request);
  const std::string document = taggingToXml(**tags);
  (void)call.out.write(std::span<const char>(document.data(), document.size()));
  return {};
}

S3Status s3DeleteBucketTagging(const S3Call& call) {
  auto mount = bucketMount(call);
  if (!mount) {
    return std::unexpected(mount.error());
  }
  if (auto removed = removeBucketTagging(*mount); !removed) {
    return withBucketResource(
        call, s3ErrorFromStore(removed.error(), "removeBucketTagging", S3ErrorCode::NoSuchBucket));
  }
  call.out.writeHeader(204);
  return {};
}

}  // namespace hollin::s3
