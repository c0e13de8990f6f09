// Request authentication: the account whose secret key reproduces a request's signature.
// Safe from any thread; all state lives in the Larder's credential caches.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/larder_access.h"
#include "s3/auth/signature.h"
#include "s3/larder.h"
#include "util/error.h"

namespace hollin::s3 {

// Tries every secret key of the claimed access key once, then the access key read as a list
// of credential keys; returns the account whose derived signature equals reqSignature
// (compared in constant time). Fails with ENOENT when no account has the access key, with
// EACCES when one has but none of its secrets reproduces the signature; the message names
// the lookup's failure. Never logs a secret.
Result<std::shared_ptr<const accounts::LarderAccess>> determineS3SecretKey(
    Larder& larder, const std::vector<std::string>& credParts, std::string_view access,
    std::string_view stringToSign, std::string_view reqSignature);

// The same for the router: the inputs of getS3SignatureInputs, the account copied out.
Result<accounts::LarderAccess> determineS3SecretKey(Larder& larder, const SignatureInputs& in);

// The current time in Unix seconds, as the signature checks use it.
int64_t currentUnixSeconds();

}  // namespace hollin::s3
