// The router: the stages of an S3 request once its caller is known, in order: route,
// authorize, refuse what the store does not do, then run the operation from one table. Every
// failure is returned for the front door to answer; nothing here writes an error document.
// Keeps no state between requests; safe to run on many tasks at once.
#pragma once

#include "s3/answers/s3_errors.h"
#include "s3/answers/server_writer.h"
#include "s3/auth/authentication.h"
#include "s3/front/routing.h"
#include "s3/http_types.h"
#include "s3/larder.h"

namespace hollin::s3 {

// Serves the request as the caller: its route (routeS3), the caller's authorization
// (authorize), the refusals of what the store does not do (customer-provided encryption keys,
// object lock, a PUT or part above S3's size bound), the bucket's CORS headers, then the
// route's operation or its refusal. An unexpected failure (a C++ exception) inside the
// operation is returned as InternalError naming where it was caught; the server keeps
// running. Sets request.operation to the route's metrics label. A form upload is read on
// through caller.form.
S3Status serveS3ForAccount(Larder& larder, ServerWriter& out, Caller& caller, Request& request);

}  // namespace hollin::s3
