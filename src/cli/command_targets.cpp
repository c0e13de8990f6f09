#include "cli/command_targets.h"

#include "http/serve.h"
#include "store/prepare_bucket.h"
#include "store/store_setup.h"

namespace hollin::cli {

Result<S3PathParts> prepareS3Params(util::ParamsMap& /*params*/, std::string_view /*serverCmd*/,
                                    std::string_view /*bucketCmd*/,
                                    std::string_view /*objectCmd*/) {
  return fail("S3 client commands are not available in this build");
}

Status prepareLarderBucket(std::string_view path) {
  return store::prepareLarderBucket(std::string(path));
}

Status performClientCopy(util::ParamsMap& /*params*/, std::ostream& /*output*/, bool /*isTest*/) {
  return fail("The \"copy\" command is not available in this build");
}

Status ensureZfsPoolSetup(s3::Larder& larder) {
  if (auto ready = store::ensureZfsPoolSetup(larder); !ready) {
    return std::unexpected(ready.error());
  }
  return {};
}

Status serve(s3::Larder& larder, util::ParamsMap& params, const std::vector<std::string>& args) {
  return http::serve(larder, params, args);
}

Status performClientRequests(const ClientRequestContext& /*request*/) {
  return fail("S3 client commands are not available in this build");
}

Status sendInvalidateRequest(s3::Larder& /*larder*/, std::string_view /*address*/) {
  return fail("The \"invalidate\" command is not available in this build");
}

}  // namespace hollin::cli
