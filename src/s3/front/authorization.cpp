#include "s3/front/authorization.h"

#include "s3/ops/acl.h"

namespace hollin::s3 {

S3Status authorize(const Caller& caller, const S3Route& route, const Request& request) {
  // Nothing in a bucket is public: a request without credentials that no publication took is
  // refused here, whatever it asks for.
  if (caller.anonymous()) {
    return s3Fail(S3ErrorCode::AccessDenied, "anonymous request", "authorize");
  }
  const accounts::LarderAccess& account = *caller.account;
  if (!asksOnlyForOwnerControl(request.headers, account)) {
    return s3Fail(S3ErrorCode::AccessControlListNotSupported,
                  "only the owner's full control can be granted", "acl");
  }
  if (account.readonly && route.level != S3Level::Server && !isReadMethod(route.method)) {
    return s3Fail(S3ErrorCode::MethodNotAllowed, "", "readonly");
  }
  return {};
}

S3Status authorizeForwarding(const Caller& caller, const Request& request) {
  if (caller.account != nullptr && caller.account->readonly && !isReadMethod(request.method)) {
    return s3Fail(S3ErrorCode::MethodNotAllowed, "", "readonly");
  }
  return {};
}

}  // namespace hollin::s3
