// Request authentication: who is asking, as a value. The caller of a signed request is the
// account whose secret key reproduces its signature; a request without any credentials is
// anonymous. Failures carry the S3 code of what was found wrong. Safe from any thread; all
// state lives in the Larder's credential caches.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/larder_access.h"
#include "s3/answers/s3_errors.h"
#include "s3/auth/form_upload.h"
#include "s3/auth/signature.h"
#include "s3/body/aws_chunked.h"
#include "s3/http_types.h"
#include "s3/larder.h"

namespace hollin::s3 {

// Who asks, and what their authentication left for the stages after it.
struct Caller {
  // The account whose key signed the request; null for an anonymous request.
  std::shared_ptr<const accounts::LarderAccess> account;
  // Checks the chunk signatures of a signed streaming body: set only for a request signed in
  // its version-4 Authorization header whose payload is streamed.
  std::optional<ChunkSigningInputs> signing;
  // A browser form upload read up to its file part: set only by authenticateFormUpload.
  std::optional<FormUpload> form;

  bool anonymous() const { return account == nullptr; }
};

// Whether the request carries credentials of any kind: an Authorization header, or a
// presigned query (AWSAccessKeyId, X-Amz-Credential).
bool hasCredentials(const Request& request);

// The caller of a request signed in its Authorization header or its query, or anonymous when
// it carries no credentials. Fails as S3 answers: the refusals of getS3SignatureInputs;
// AuthorizationHeaderMalformed (AuthorizationQueryParametersError when presigned) when the
// signature's pieces are missing; InvalidAccessKeyId when no account has the access key;
// SignatureDoesNotMatch when one has but none of its secrets reproduces the signature. The
// reason goes to the failure's detail, for the log only, never a signature.
S3Result<Caller> authenticate(const Larder& larder, const Request& request);

// The caller of a browser form upload: the form read up to its file part (readFormUpload)
// and its policy's signature checked as authenticate checks a request's. The form stays in
// the caller.
S3Result<Caller> authenticateFormUpload(const Larder& larder, const Request& request);

// The account of access key `access` whose secret is `secret` (compared in constant time):
// how a publication's S3 area finds the account it serves, with its own keys. Fails with
// InvalidAccessKeyId when no account has the access key, SignatureDoesNotMatch when none of
// its records has that secret.
S3Result<std::shared_ptr<const accounts::LarderAccess>> findAccountByKeys(const Larder& larder,
                                                                          std::string_view access,
                                                                          std::string_view secret);

// Tries every secret key of the claimed access key once, then the access key read as a list
// of credential keys; returns the account whose derived signature equals reqSignature
// (compared in constant time). Fails with InvalidAccessKeyId when no account has the access
// key, with SignatureDoesNotMatch when one has but none of its secrets reproduces the
// signature; the detail names the lookup's failure. Never logs a secret.
S3Result<std::shared_ptr<const accounts::LarderAccess>> determineS3SecretKey(
    const Larder& larder, const std::vector<std::string>& credParts, std::string_view access,
    std::string_view stringToSign, std::string_view reqSignature);

// The same over the inputs of getS3SignatureInputs, the alternate strings to sign included.
S3Result<std::shared_ptr<const accounts::LarderAccess>> determineS3SecretKey(
    const Larder& larder, const SignatureInputs& in);

// The current time in Unix seconds, as the signature checks use it.
int64_t currentUnixSeconds();

}  // namespace hollin::s3
