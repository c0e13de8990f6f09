// CORS at the front door: the answer to a browser's unauthenticated OPTIONS preflight, and the
// headers of a browser's actual request, both from the bucket's rules (ops/cors_rules.h).
// Run on the request's task.
#pragma once

#include <string_view>

#include "accounts/larder_access.h"
#include "s3/answers/s3_errors.h"
#include "s3/answers/server_writer.h"
#include "s3/http_types.h"
#include "s3/larder.h"

namespace hollin::s3 {

// Answers a preflight for the bucket its path names from the bucket's CORS rules. Fails with
// InvalidRequest without Origin or Access-Control-Request-Method, AccessForbidden when no
// bucket of one account has that name, it has no rules or no rule allows the request.
S3Status serveCorsPreflight(const Larder& larder, ServerWriter& out, const Request& request);

// Adds the CORS answer headers when the request carries an Origin that a rule of the
// account's bucket allows for the request's method.
void addCorsHeadersForRequest(const Larder& larder, ServerWriter& out,
                              const accounts::LarderAccess& account, const Request& request,
                              std::string_view bucket);

}  // namespace hollin::s3
