// The command-line parser: words (one a line) against the command table with aliases,
// sub-commands and the global options, a stored profile applied to the result, and for the
// "s3" command the translation into a presigned request, which must verify as signed.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "cli/command_table.h"
#include "cli/params_map.h"
#include "client/s3_translate.h"
#include "input_helpers.h"
#include "s3/auth/signature.h"
#include "s3/larder.h"

using namespace hollin;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Profiles come from the scratch folder's configuration file, never the user's.
  const std::string& home = fuzz::scratchFolder();
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  fuzz::writeWholeFile(home + "/quenwell-s3.json",
                       R"({"profiles":{"default":{"folder":"/srv/store","access":"ak",)"
                       R"("secret":"sk"},"far":{"remote":"http://127.0.0.1:1"}}})");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  std::vector<std::string> words;
  while (!in.empty() && words.size() < 64) {
    words.emplace_back(in.line());
  }
  if (words.empty()) {
    return 0;
  }
  const std::string name = cli::expandSubCommandAlias(words[0]);
  const cli::Command* command = cli::findCommand(name);
  if (command == nullptr) {
    return 0;
  }
  std::span<const std::string> args(words);
  auto parsed = cli::getParamsMap(*command, cli::g_GlobalParams, args.subspan(1), name == "s3");
  if (!parsed) {
    return 0;
  }
  if (!cli::loadProfileInto(parsed->params, name) || name != "s3") {
    return 0;
  }
  static std::unique_ptr<s3::Larder> larder = s3::initLarderObject(fuzz::scratchFolder());
  auto signedRequest = client::buildS3ClientRequest(*larder, "http://127.0.0.1:9000", "ak", "sk",
                                                    parsed->params, 0, nullptr);
  if (!signedRequest) {
    return 0;
  }
  s3::Request& request = signedRequest->request;
  auto inputs = s3::getS3SignatureInputs(
      *larder, request, request.headers.get("Authorization"), request.query.first("AWSAccessKeyId"),
      request.query.first("X-Amz-Credential"), static_cast<int64_t>(std::time(nullptr)));
  if (!inputs || s3::deriveS3Signature("sk", inputs->stringToSign, inputs->credParts) !=
                     inputs->reqSignature) {
    std::fprintf(stderr, "a request presigned by the client does not verify: %s\n",
                 inputs ? "signature differs" : inputs.error().message.c_str());
    std::abort();
  }
  return 0;
}
