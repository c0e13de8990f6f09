// Whether a caller may do what its request asks, decided once, after authentication and
// routing and before anything runs. Today a signed caller may do everything on its own
// account but what a read-only account may not (change anything) and grant more than the
// owner's full control; an anonymous caller may do nothing. Pure; safe from any thread.
#pragma once

#include "s3/answers/s3_errors.h"
#include "s3/auth/authentication.h"
#include "s3/front/routing.h"
#include "s3/http_types.h"

namespace hollin::s3 {

// Succeeds when the caller may run the route. Fails with AccessDenied for an anonymous
// caller, AccessControlListNotSupported when the request's ACL headers grant more than the
// owner's full control, MethodNotAllowed when a read-only account would change a bucket or an
// object.
S3Status authorize(const Caller& caller, const S3Route& route, const Request& request);

// Succeeds when the caller's request may be forwarded to its account's proxy remote, which
// decides the rest: fails with MethodNotAllowed when a read-only account would change
// anything.
S3Status authorizeForwarding(const Caller& caller, const Request& request);

}  // namespace hollin::s3
