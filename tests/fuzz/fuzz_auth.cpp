// Request authentication: the version-2 and version-4 Authorization headers and presigned
// queries read from a request head, the strings to sign rebuilt from it, and the secret-key
// search against a store holding one account (the clock is fixed, so signed seeds verify).
#include <filesystem>
#include <sstream>

#include "cli/larder_main.h"
#include "input_helpers.h"
#include "s3/auth/authentication.h"
#include "s3/auth/signature.h"
#include "s3/larder.h"

using namespace hollin;

namespace {

// 2024-05-06T07:08:09Z, the time of the seed requests.
constexpr int64_t kNow = 1714979289;

s3::Larder& larder() {
  static std::unique_ptr<s3::Larder> made = [] {
    const std::string root = fuzz::scratchFolder() + "/store";
    std::filesystem::create_directories(root);
    std::ostringstream out;
    if (cli::larderMain({"hollin", "account", "create", "--folder", root, "fuzz-access", "--secret",
                         "fuzz-secret-0123456789abcdef"},
                        nullptr, out, true) != 0) {
      std::fprintf(stderr, "account create failed: %s\n", out.str().c_str());
      std::abort();
    }
    auto l = s3::initLarderObject(root);
    l->shouldUseFolderAsPool = true;
    return l;
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::HeadText head;
  if (!fuzz::splitHeadText(std::string_view(reinterpret_cast<const char*>(data), size), head)) {
    return 0;
  }
  s3::Request request;
  if (!fuzz::makeRequest(head, request)) {
    return 0;
  }
  const std::string authorization(request.headers.get("Authorization"));
  const std::string accessKeyId = request.query.first("AWSAccessKeyId");
  const std::string credential = request.query.first("X-Amz-Credential");
  auto inputs =
      s3::getS3SignatureInputs(larder(), request, authorization, accessKeyId, credential, kNow);
  if (inputs && !inputs->access.empty() && !inputs->stringToSign.empty() &&
      !inputs->reqSignature.empty()) {
    s3::determineS3SecretKey(larder(), *inputs);
  }
  return 0;
}
