#include "cli/make_larder.h"

#include <filesystem>

#include "client/http_client.h"
#include "store/paths.h"
#include "util/format.h"

namespace hollin::cli {
namespace {

// "--log-file-mode": octal permission bits such as 0640 for the log files the server makes.
Result<unsigned> parseLogFileMode(std::string_view text) {
  unsigned mode = 0;
  bool valid = !text.empty() && text.size() <= 4;
  for (char c : text) {
    valid = valid && c >= '0' && c <= '7';
    mode = mode * 8 + static_cast<unsigned>(c - '0');
  }
  if (!valid || mode > 0777) {
    return fail(util::formatText(
        "--log-file-mode must be permission bits in octal, such as 0600 or 0640, not %q", text));
  }
  return mode;
}

}  // namespace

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
  if (const std::string& modeText = util::optionValue(params, "log-file-mode"); !modeText.empty()) {
    auto mode = parseLogFileMode(modeText);
    if (!mode) {
      return std::unexpected(mode.error());
    }
    larder->logWriter = std::make_unique<log::LogWriter>(log::LogConsole{.fileMode = *mode});
  }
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
