// The entry points of other subsystems that the command line dispatches to, each behind one
// small function, so the dispatch code does not depend on how each subsystem is built.
// A function whose subsystem is not part of this build fails with a one-line message.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "client/s3_translate.h"
#include "s3/larder.h"
#include "util/error.h"
#include "util/params.h"

namespace hollin::cli {

using client::S3PathParts;

// Sets `cmd` in params to the action for the level of `path` (server, bucket or object; the
// empty text when that level has none), may move a leading profile segment of `path` into
// `profile`, and returns the bucket part and the key.
Result<S3PathParts> prepareS3Params(util::ParamsMap& params, std::string_view serverCmd,
                                    std::string_view bucketCmd, std::string_view objectCmd);

// Turns the folder or dataset at `path` into a bucket's layout ("prepare").
Status prepareLarderBucket(std::string_view path);

// Server-to-server copy ("copy").
Status performClientCopy(util::ParamsMap& params, std::ostream& output, bool isTest);

// Fails when the larder's pool or folder cannot be used.
Status ensureZfsPoolSetup(s3::Larder& larder);

// Runs the S3 server; returns only on failure.
Status serve(s3::Larder& larder, util::ParamsMap& params, const std::vector<std::string>& args);

// One client command's S3 requests and the printing of their answers.
struct ClientRequestContext {
  s3::Larder& larder;
  bool overHttp;                 // through larder.proxyClient; false: in-process
  std::string_view command;      // "s3", "list", "cat", ...
  util::ParamsMap& params;       // `cmd` holds the S3 action
  std::string_view baseAddress;  // "/" in-process, else the server's URL
  std::istream* input;           // request body, nullptr for none
  int64_t knownSize;             // body length; -1 unknown, 0 no body
  std::ostream& output;
  std::ostream* outputFile;  // download destination, nullptr otherwise
};
Status performClientRequests(const ClientRequestContext& request);

// POSTs the "larder-action: invalidate" request to `address` through the larder's HTTP client;
// fails on a transport error or an answer of status 300 or more.
Status sendInvalidateRequest(s3::Larder& larder, std::string_view address);

}  // namespace hollin::cli
