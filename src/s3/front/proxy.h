// Request proxying: an account whose records name a proxy has every request forwarded,
// re-signed with the proxy's keys. Runs on the request's task.
#pragma once

#include <string_view>

#include "accounts/larder_access.h"
#include "s3/answers/server_writer.h"
#include "s3/body/aws_chunked.h"
#include "s3/http_types.h"
#include "s3/larder.h"
#include "util/error.h"

namespace hollin::s3 {

// Forwards the request to remote (its URL, access key and secret) for the location and
// streams the answer to the connection behind out (which is then flushed). Fails, with
// nothing answered, when the remote could not be reached; a failure while relaying the body
// is returned after the status went out. signing verifies the chunk signatures of a signed
// aws-chunked body, which is forwarded decoded.
Status proxyThisRequest(Larder& larder, ServerWriter& out, const accounts::Remote& remote,
                        std::string_view location, Request& request,
                        const ChunkSigningInputs* signing = nullptr);

}  // namespace hollin::s3
