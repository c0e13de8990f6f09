#include "cli/make_larder.h"

#include <filesystem>

#include "client/http_client.h"
#include "store/paths.h"

namespace hollin::cli {

Result<std::unique_ptr<s3::Larder>> makeLarder(const store::DataSourceOptions& source,
                                               const util::ParamsMap& params, bool isTest) {
  // A folder store's path is made absolute once, not against the current directory on
  // every request.
  std::string folder = source.folder;
  std::error_code cwdFailure;
  const std::filesystem::path cwd = std::filesystem::current_path(cwdFailure);
  if (!folder.empty() && !folder.starts_with('/') && !cwdFailure) {
    folder = store::joinPath({cwd.string(), folder});
  }
  auto larder = s3::initLarderObject(source.zpool + folder);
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
