// Reads of the bucket configurations the store never holds (lifecycle, encryption, website,
// replication, object lock, ownership controls, notification, logging, request payment,
// acceleration): each answers what S3 answers for a bucket where none is set, so tools that
// read them all on every refresh go on. Writes of them are refused by the router. And the
// two with fixed answers: the one region and versioning never enabled.
#include "s3/answers/s3_errors.h"
#include "s3/answers/s3_xml.h"
#include "s3/answers/server_writer.h"
#include "s3/ops/operations.h"
#include "store/datasets.h"

namespace hollin::s3 {
namespace {

constexpr std::string_view kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

std::string bucketResource(const S3Call& call) { return "/" + std::string(call.bucket); }

S3Status requireBucket(const S3Call& call) {
  if (auto mount = store::getAccountMountPoint(call.larder, call.account.access, call.bucket);
      !mount) {
    return s3Fail(S3ErrorCode::NoSuchBucket, mount.error().message, "getAccountMountPoint",
                  bucketResource(call));
  }
  return {};
}

// The configuration is not set: S3's "not found" code for it, in S3's words.
S3Status answerNotSet(const S3Call& call, S3ErrorCode code) {
  if (auto found = requireBucket(call); !found) {
    return found;
  }
  return s3Fail(code, "", "configuration", bucketResource(call));
}

// The configuration's document when nothing is set: the root element and what it holds.
S3Status answerUnsetDocument(const S3Call& call, std::string_view root, std::string_view inner) {
  if (auto found = requireBucket(call); !found) {
    return found;
  }
  beginS3SuccessfulXml(call.larder, call.out, call.request);
  const std::string document = "<" + std::string(root) + " xmlns=\"" + std::string(kS3Namespace) +
                               "\">" + std::string(inner) + "</" + std::string(root) + ">";
  (void)call.out.write(std::span<const char>(document.data(), document.size()));
  return {};
}

}  // namespace

S3Status s3GetLocation(const S3Call& call) {
  if (call.key.empty()) {
    if (auto found = requireBucket(call); !found) {
      return found;
    }
  }
  beginS3SuccessfulXml(call.larder, call.out, call.request);
  writeXmlTagString(call.out, "LocationConstraint", kS3Region);
  return {};
}

S3Status s3GetVersioning(const S3Call& call) {
  beginS3SuccessfulXml(call.larder, call.out, call.request);
  static constexpr std::string_view kVersioning =
      "<VersioningConfiguration></VersioningConfiguration>";
  (void)call.out.write(std::span<const char>(kVersioning.data(), kVersioning.size()));
  return {};
}

S3Status s3GetBucketLifecycleConfiguration(const S3Call& call) {
  return answerNotSet(call, S3ErrorCode::NoSuchLifecycleConfiguration);
}

S3Status s3GetBucketEncryption(const S3Call& call) {
  return answerNotSet(call, S3ErrorCode::ServerSideEncryptionConfigurationNotFoundError);
}

S3Status s3GetBucketWebsite(const S3Call& call) {
  return answerNotSet(call, S3ErrorCode::NoSuchWebsiteConfiguration);
}

S3Status s3GetBucketReplication(const S3Call& call) {
  return answerNotSet(call, S3ErrorCode::ReplicationConfigurationNotFoundError);
}

S3Status s3GetObjectLockConfiguration(const S3Call& call) {
  return answerNotSet(call, S3ErrorCode::ObjectLockConfigurationNotFoundError);
}

S3Status s3GetBucketOwnershipControls(const S3Call& call) {
  return answerNotSet(call, S3ErrorCode::OwnershipControlsNotFoundError);
}

S3Status s3GetBucketNotificationConfiguration(const S3Call& call) {
  return answerUnsetDocument(call, "NotificationConfiguration", "");
}

S3Status s3GetBucketLogging(const S3Call& call) {
  return answerUnsetDocument(call, "BucketLoggingStatus", "");
}

S3Status s3GetBucketRequestPayment(const S3Call& call) {
  return answerUnsetDocument(call, "RequestPaymentConfiguration", "<Payer>BucketOwner</Payer>");
}

S3Status s3GetBucketAccelerateConfiguration(const S3Call& call) {
  return answerUnsetDocument(call, "AccelerateConfiguration", "");
}

}  // namespace hollin::s3
