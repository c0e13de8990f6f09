/*
 * Gives the upload operations their bucket directory, their error shape and the checksum entries
 * of an upload's properties. Store failures take their resource from the same path builder that
 * others can call, while a failed bucket lookup names the bucket alone.
 */
#include "s3/ops/multipart_values.h"

#include "s3/body/body_checksums.h"
#include "store/datasets.h"
#include "store/paths.h"
#include "util/strings.h"

namespace hollin::s3 {

std::string uploadResource(const S3Call& call) {
  if (call.key.empty()) {
    return "/" + std::string(call.bucket);
  }
  return "/" + std::string(call.bucket) + "/" + std::string(call.key);
}

S3Result<std::string> resolveUploadBucket(const S3Call& call) {
  auto mount = store::getAccountMountPoint(call.larder, call.account.access, call.bucket);
  if (!mount) {
    return s3Fail(S3ErrorCode::NoSuchBucket, mount.error().message, "getAccountMountPoint",
                  "/" + std::string(call.bucket));
  }
  return std::move(*mount);
}

S3Error uploadFailure(const S3Call& call, const Error& err, std::string step) {
  S3Error failure = s3ErrorFromStore(err, std::move(step), S3ErrorCode::NoSuchUpload);
  failure.resource = uploadResource(call);
  return failure;
}

void addAnnouncedChecksums(const Request& request, util::Json& meta) {
  for (const auto& [name, value] : request.headers.entries()) {
    // Matching is done in lower case, so "X-Amz-Checksum-Sha256: abc" leaves "sha256" here and
    // ends up as "ChecksumSHA256" = "abc".
    const std::string lower = util::toLower(name);
    if (!lower.starts_with(kXAmzChecksumPrefix) || value.empty()) {
      continue;
    }
    const std::string rest = lower.substr(kXAmzChecksumPrefix.size());
    // "algorithm" and "mode" share the prefix but carry no checksum value, so they are dropped.
    if (rest == "type") {
      meta["checksum-type"] = value;
    } else if (rest != "algorithm" && rest != "mode" && !rest.empty()) {
      meta["Checksum" + util::toUpper(rest)] = value;
    }
  }
}

}  // namespace hollin::s3
