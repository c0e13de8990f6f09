// PutBucketCors, GetBucketCors, DeleteBucketCors. The rules live in the bucket's record file
// (cors_rules.h); the front door answers preflights and adds the headers of actual requests
// (front/cors_answers.h).
#include <string>

#include "s3/answers/s3_errors.h"
#include "s3/answers/s3_xml.h"
#include "s3/answers/server_log.h"
#include "s3/body/body_checksums.h"
#include "s3/body/hashing_input_stream.h"
#include "s3/body/xml_body.h"
#include "s3/ops/cors_rules.h"
#include "s3/ops/operations.h"
#include "s3/request_values.h"
#include "store/datasets.h"
#include "util/strings.h"

namespace hollin::s3 {
namespace {

std::string bucketResource(std::string_view bucket) { return "/" + std::string(bucket); }

// Turns a failed lookup into NoSuchBucket with the bucket as resource. The three operations start
// here, so a missing bucket is reported before a body is read or the rules are touched.
S3Result<std::string> bucketMount(const S3Call& call) {
  auto mount = store::getAccountMountPoint(call.larder, call.account.access, call.bucket);
  if (!mount) {
    return s3Fail(S3ErrorCode::NoSuchBucket, mount.error().message, "getAccountMountPoint",
                  bucketResource(call.bucket));
  }
  return *mount;
}

// The whole body, checked against its digests, at most kMaxCorsBodyBytes.
S3Result<std::string> readCorsBody(const S3Call& call) {
  auto body = readXmlBody(
      {call.larder, call.account, call.request, call.size, call.signing, kMaxCorsBodyBytes});
  if (!body) {
    S3Error failure = body.error();
    // The shared body reader is not given a resource, so the bucket is filled in here for the
    // error answer.
    failure.resource = bucketResource(call.bucket);
    return std::unexpected(std::move(failure));
  }
  return body;
}

}  // namespace

// Storing comes last: a body that cannot be read or parsed returns earlier and leaves the bucket's
// present rules as they were.
S3Status s3PutBucketCors(const S3Call& call) {
  auto mount = bucketMount(call);
  if (!mount) {
    return std::unexpected(mount.error());
  }
  auto body = readCorsBody(call);
  if (!body) {
    S3Error failure = body.error();
    failure.resource = bucketResource(call.bucket);
    return std::unexpected(std::move(failure));
  }
  auto config = parseCorsXml(*body);
  if (!config) {
    S3Error failure = config.error();
    failure.resource = bucketResource(call.bucket);
    return std::unexpected(std::move(failure));
  }
  if (auto stored = storeBucketCors(*mount, *config); !stored) {
    // The errno of the failed store picks the S3 code, whereas a failed load in s3GetBucketCors is
    // answered as InternalError whatever its cause.
    return s3Fail(s3CodeForErrno(stored.error().code), stored.error().message, "storeBucketCors",
                  bucketResource(call.bucket));
  }
  return {};
}

S3Status s3GetBucketCors(const S3Call& call) {
  auto mount = bucketMount(call);
  if (!mount) {
    return std::unexpected(mount.error());
  }
  auto config = loadBucketCors(*mount);
  if (!config) {
    return s3Fail(S3ErrorCode::InternalError, config.error().message, "loadBucketCors",
                  bucketResource(call.bucket));
  }
  // The load has two layers: the outer result says whether reading worked, the inner value whether
  // rules are set. A bucket without rules is therefore a successful load with an empty value, and
  // the double dereference below is valid only after both checks.
  if (!*config) {
    return s3Fail(S3ErrorCode::NoSuchCORSConfiguration, "The CORS configuration does not exist",
                  "loadBucketCors", bucketResource(call.bucket));
  }
  beginS3SuccessfulXml(call.larder, call.out, call.request);
  // Kept in a local because the span passed to write only points into it.
  const std::string xml = corsToXml(**config);
  (void)call.out.write(std::span<const char>(xml.data(), xml.size()));
  return {};
}

S3Status s3DeleteBucketCors(const S3Call& call) {
  auto mount = bucketMount(call);
  if (!mount) {
    return std::unexpected(mount.error());
  }
  if (auto removed = removeBucketCors(*mount); !removed) {
    return s3Fail(s3CodeForErrno(removed.error().code), removed.error().message, "removeBucketCors",
                  bucketResource(call.bucket));
  }
  // Sent only once the removal has succeeded, because a failure above still needs to choose its
  // own status. 204 carries no body.
  call.out.writeHeader(204);
  return {};
}

}  // namespace hollin::s3
