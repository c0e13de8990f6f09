// Request proxying: an account whose records name a proxy has every request forwarded,
// re-signed with the proxy's keys; a publication may read from a remote the same way. Runs
// on the request's task.
#pragma once

#include <string_view>

#include "accounts/larder_access.h"
#include "s3/answers/s3_errors.h"
#include "s3/answers/server_writer.h"
#include "s3/auth/authentication.h"
#include "s3/body/aws_chunked.h"
#include "s3/http_types.h"
#include "s3/larder.h"

namespace hollin::s3 {

// Serves the request of a caller whose account names a proxy: refused when it is a form
// upload (NotImplemented) or a read-only account would change something (MethodNotAllowed),
// else forwarded (proxyThisRequest). The relayed answer's head goes to the account's
// request log.
S3Status serveProxied(Larder& larder, ServerWriter& out, Request& request, const Caller& caller);

// Forwards the request to remote (its URL, access key and secret) for the location and
// streams the answer to the connection behind out (which is then flushed). signing verifies
// the chunk signatures of a signed aws-chunked body, which is forwarded decoded and signed
// again chunk by chunk for the remote. Fails with nothing answered: BadGateway when the remote
// cannot be reached, the body's own failure (SignatureDoesNotMatch, IncompleteBody...) when
// it could not be read to the remote, InvalidSecurity when a signed streaming body cannot be
// checked or declares no decoded length; after the status went out, a failure relaying the
// answer is returned marked answered.
S3Status proxyThisRequest(Larder& larder, ServerWriter& out, const accounts::Remote& remote,
                          std::string_view location, Request& request,
                          const ChunkSigningInputs* signing = nullptr);

}  // namespace hollin::s3
