/*
 * Forwards command-line work to the client, HTTP and store subsystems, adapting arguments and
 * results on the way. Most functions are plain calls; the two that send requests also check that
 * the larder has an HTTP client when one is needed, and sendInvalidateRequest builds and sends its
 * request itself.
 */
#include "cli/command_targets.h"

#include <iostream>
#include <vector>

#include "client/s3_client.h"
#include "http/serve.h"
#include "store/prepare_bucket.h"
#include "store/store_setup.h"

namespace hollin::cli {

Result<S3PathParts> prepareS3Params(util::ParamsMap& params, std::string_view serverCmd,
                                    std::string_view bucketCmd, std::string_view objectCmd) {
  return client::prepareS3Params(params, serverCmd, bucketCmd, objectCmd);
}

Status prepareLarderBucket(std::string_view path) {
  return store::prepareLarderBucket(std::string(path));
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

Status performClientRequests(const ClientRequestContext& request) {
  // In-process requests carry a null client by design, so null is an error only when overHttp is
  // set.
  s3::HttpClient* http = request.overHttp ? request.larder.proxyClient.get() : nullptr;
  if (request.overHttp && http == nullptr) {
    return fail("No HTTP client is available for remote requests");
  }
  return client::performClientRequests(client::ClientRequestContext{
      request.larder, http, request.command, request.params, request.baseAddress, request.input,
      request.knownSize, request.output, request.outputFile, std::cout});
}

Status sendInvalidateRequest(s3::Larder& larder, std::string_view address) {
  if (larder.proxyClient == nullptr) {
    return fail("No HTTP client is available for remote requests");
  }
  const client::ClientUrl url = client::buildUrlWithQuery(address, "/", {});
  s3::OutgoingRequest request;
  request.method = "POST";
  request.scheme = url.scheme;
  request.host = url.host;
  // The target is fixed, so a path in the address has no effect on it.
  request.target = "/";
  request.headers.add("larder-action", "invalidate");
  auto answer = larder.proxyClient->send(request);
  if (!answer) {
    return std::unexpected(answer.error());
  }
  // Drains the body so the answer is complete; its text is not shown.
  std::vector<char> drain(4096);
  // A read error ends the loop just as the end of the body does; the outcome is judged from the
  // status, with an empty text in place of the body.
  while (true) {
    auto got = (*answer)->body().read(drain);
    if (!got || *got == 0) {
      break;
    }
  }
  return client::readErrorFromXmlBuffer((*answer)->status, "");
}

}  // namespace hollin::cli
