#include "cli/make_larder.h"

#include "client/http_client.h"

namespace hollin::cli {

Result<std::unique_ptr<s3::Larder>> makeLarder(const store::DataSourceOptions& source,
                                               const util::ParamsMap& params, bool isTest) {
  auto larder = s3::initLarderObject(source.zpool + source.folder);
  auto http = client::makeHttpClient(client::defaultHttpClientOptions());
  if (!http) {
    return std::unexpected(http.error());
  }
  larder->proxyClient = std::move(*http);
  // Tests read S3 error documents as the client received them.
  larder->shouldPassthroughS3ClientErrors = isTest;
  larder->shouldUseFolderAsPool = !source.folder.empty();
  larder->authLog = util::optionValue(params, "log-auth");
  return larder;
}

}  // namespace hollin::cli
