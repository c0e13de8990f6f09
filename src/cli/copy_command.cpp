// The "copy" command: each side's profile and store, then the copy itself (client/).
#include <iostream>
#include <memory>
#include <unistd.h>

#include "cli/command_targets.h"
#include "cli/make_larder.h"
#include "cli/params_map.h"
#include "client/client_copy.h"
#include "util/format.h"

namespace hollin::cli {
namespace {

constexpr const char* kBucketMessage =
    "A bucket name must be provided for both the source and destination\n"
    "e.g. --src origin/bucket1 --dst replica/bucket2";

// "profile/bucket/prefix" split into its three parts; the bucket keeps a leading "/".
struct NamedSide {
  std::string profile;
  std::string bucket;
  std::string prefix;
};

// Leading slashes are dropped first, so "/origin/bucket1/a/b" gives profile "origin", bucket
// "/bucket1" and prefix "a/b"; later slashes stay in the prefix. "origin" leaves the bucket empty,
// and "origin/" makes it "/".
NamedSide splitSide(std::string_view text) {
  while (text.starts_with('/')) {
    text.remove_prefix(1);
  }
  NamedSide side;
  const size_t first = text.find('/');
  side.profile = std::string(text.substr(0, first));
  if (first == std::string_view::npos) {
    return side;
  }
  std::string_view rest = text.substr(first + 1);
  const size_t second = rest.find('/');
  side.bucket = "/" + std::string(rest.substr(0, second));
  if (second != std::string_view::npos) {
    side.prefix = std::string(rest.substr(second + 1));
  }
  return side;
}

// One side's options: the command's own, with the side's profile applied.
Result<util::ParamsMap> sideParams(const util::ParamsMap& params, const NamedSide& side) {
  // Works on a copy, so the profile of one side cannot leak into the options of the other.
  util::ParamsMap own = params;
  own.erase("src");
  own.erase("dst");
  // These must be set before loadProfileInto, which works on the same map and needs to know the
  // profile to apply.
  own["profile"] = side.profile;
  own["path"] = side.bucket;
  own["prefix"] = side.prefix;
  if (auto loaded = loadProfileInto(own, "list"); !loaded) {
    return std::unexpected(loaded.error());
  }
  return own;
}

// Describes how one side is reached. The result borrows the larder and its HTTP client by pointer,
// so the larder has to outlive it.
Result<client::CopyEndpoint> endpointOf(s3::Larder& larder, const util::ParamsMap& params,
                                        const store::DataSourceOptions& source) {
  client::CopyEndpoint endpoint;
  endpoint.larder = &larder;
  endpoint.access = util::optionValue(params, "access");
  endpoint.secret = util::optionValue(params, "secret");
  if (endpoint.access.empty() || endpoint.secret.empty()) {
    return fail("--access and --secret are required for remote S3 requests");
  }
  // Without a remote the larder itself serves the side: its pool or folder must be usable, the
  // address is "/" and no HTTP client is set.
  if (source.remote.empty()) {
    if (auto ready = ensureZfsPoolSetup(larder); !ready) {
      return std::unexpected(ready.error());
    }
    endpoint.address = "/";
    return endpoint;
  }
  endpoint.address = source.remote;
  if (endpoint.address.find("://") == std::string::npos) {
    endpoint.address = "https://" + endpoint.address;
  }
  endpoint.httpClient = larder.proxyClient.get();
  return endpoint;
}

}  // namespace

// Each step is done for both sides before the next, so a bad option, profile or store on either
// side stops the command before runClientCopy starts.
Status performClientCopy(util::ParamsMap& params, std::ostream& /*output*/, bool isTest) {
  const std::string& srcText = util::optionValue(params, "src");
  const std::string& dstText = util::optionValue(params, "dst");
  if (srcText.empty() || dstText.empty()) {
    return fail("--src and --dst must be provided");
  }
  const NamedSide srcName = splitSide(srcText);
  const NamedSide dstName = splitSide(dstText);
  // A size of 1 is the bare "/" left by "origin/", and 0 means there was no slash at all; neither
  // names a bucket.
  if (srcName.bucket.size() <= 1 || dstName.bucket.size() <= 1) {
    return fail(kBucketMessage);
  }
  auto srcParams = sideParams(params, srcName);
  if (!srcParams) {
    return std::unexpected(srcParams.error());
  }
  auto dstParams = sideParams(params, dstName);
  if (!dstParams) {
    return std::unexpected(dstParams.error());
  }
  auto srcSource = store::getOneDataSource(*srcParams);
  if (!srcSource) {
    return std::unexpected(srcSource.error());
  }
  auto dstSource = store::getOneDataSource(*dstParams);
  if (!dstSource) {
    return std::unexpected(dstSource.error());
  }
  auto srcLarder = makeLarder(*srcSource, *srcParams, isTest);
  if (!srcLarder) {
    return std::unexpected(srcLarder.error());
  }
  // Declared at this level so that a second larder lives until the copy has finished; it stays
  // empty when both sides have the same pool and folder and share one.
  std::unique_ptr<s3::Larder> ownDstLarder;
  s3::Larder* dstLarder = srcLarder->get();
  if (dstSource->zpool != srcSource->zpool || dstSource->folder != srcSource->folder) {
    auto made = makeLarder(*dstSource, *dstParams, isTest);
    if (!made) {
      return std::unexpected(made.error());
    }
    ownDstLarder = std::move(*made);
    dstLarder = ownDstLarder.get();
  }
  auto srcEndpoint = endpointOf(**srcLarder, *srcParams, *srcSource);
  if (!srcEndpoint) {
    return std::unexpected(srcEndpoint.error());
  }
  auto dstEndpoint = endpointOf(*dstLarder, *dstParams, *dstSource);
  if (!dstEndpoint) {
    return std::unexpected(dstEndpoint.error());
  }
  client::ClientCopyRequest copy;
  copy.src = client::CopySide{*srcEndpoint, srcName.bucket, srcName.prefix};
  copy.dst = client::CopySide{*dstEndpoint, dstName.bucket, dstName.prefix};
  // Requires all three: one larder, one remote and one access key. Two accounts in the same store
  // therefore do not count as direct.
  copy.direct = dstLarder == srcLarder->get() && srcSource->remote == dstSource->remote &&
                srcEndpoint->access == dstEndpoint->access;
  copy.display = &std::cout;
  copy.terminal = ::isatty(STDOUT_FILENO) == 1;
  return client::runClientCopy(copy);
}

}  // namespace hollin::cli
