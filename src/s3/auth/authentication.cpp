#include "s3/auth/authentication.h"

#include <chrono>
#include <set>

#include "s3/answers/server_log.h"
#include "s3/auth/credential_cache.h"
#include "s3/body/body_checksums.h"
#include "util/digest.h"
#include "util/format.h"
#include "util/strings.h"

namespace hollin::s3 {
namespace {

// The credential keys tried, for the log: "none", or the keys separated by ", ".
std::string formatAttempted(const std::set<std::string>& attempted) {
  if (attempted.empty()) {
    return "none";
  }
  std::string out;
  for (const auto& key : attempted) {
    out += (out.empty() ? "" : ", ") + key;
  }
  return out;
}

// S3's answer when no account is found: an access key no account has (known is false), or
// one whose secrets do not reproduce the signature. The lookup's reason goes to the log only.
S3Error noAccountFor(std::string_view access, bool known, std::string reason) {
  const S3ErrorCode code =
      known ? S3ErrorCode::SignatureDoesNotMatch : S3ErrorCode::InvalidAccessKeyId;
  S3Error failure = s3PublicError(code, std::string(s3ErrorRow(code).message), std::move(reason),
                                  "determineS3SecretKey");
  failure.extra.emplace_back("AWSAccessKeyId", std::string(access));
  return failure;
}

// Derives the candidate's signature and compares it in constant time, so the time taken
// tells nothing about how much of a guessed signature was right.
bool signatureMatches(const Larder& larder, const accounts::LarderAccess& account,
                      const std::vector<std::string>& credParts, std::string_view stringToSign,
                      std::string_view reqSignature) {
  const std::string derived = deriveS3Signature(account.secret, stringToSign, credParts);
  const bool matches = util::constantTimeEquals(derived, reqSignature);
  // Never a signature: one derived for a forged request is what the forger lacks, and a
  // received one could be replayed.
  if (wantsAuthDump(larder)) {
    logAuthDump(larder, &account, "determineS3SecretKey", "",
                log::LogMessage::format("access %s: the request's signature %s", account.access,
                                        matches ? "matches" : "does not match"));
  }
  return matches;
}

// The inputs that check the chunk signatures of a signed streaming body: they chain on from
// the request's own signature, with its time and scope. Only a stream signed in the header
// needs them: nothing is made for other requests.
std::optional<ChunkSigningInputs> chunkSigningFor(const accounts::LarderAccess& account,
                                                  const SignatureInputs& inputs,
                                                  const Request& request) {
  if (inputs.credParts.empty() || !inputs.headerSigned ||
      !signedPayloadHash(request).starts_with("STREAMING-")) {
    return std::nullopt;
  }
  const util::Bytes key = deriveSigningKey(account.secret, inputs.credParts);
  return ChunkSigningInputs{std::string(reinterpret_cast<const char*>(key.data()), key.size()),
                            inputs.timestamp, inputs.scope, inputs.reqSignature};
}

// The account whose secret reproduces the signature the inputs claim.
S3Result<std::shared_ptr<const accounts::LarderAccess>> verifySignature(
    const Larder& larder, const Request& request, const SignatureInputs& inputs) {
  if (inputs.access.empty() || inputs.stringToSign.empty() || inputs.reqSignature.empty()) {
    const S3ErrorCode code = inputs.headerSigned ? S3ErrorCode::AuthorizationHeaderMalformed
                                                 : S3ErrorCode::AuthorizationQueryParametersError;
    // A signature never reaches the log.
    return std::unexpected(
        s3PublicError(code, std::string(s3ErrorRow(code).message),
                      util::formatText("Invalid authorization header \"%s\" @ %s %s",
                                       redactAuthorization(request.headers.get("Authorization")),
                                       request.method, request.rawPath),
                      "determineS3SecretKey"));
  }
  return determineS3SecretKey(larder, inputs);
}

}  // namespace

int64_t currentUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool hasCredentials(const Request& request) {
  return !request.headers.get("Authorization").empty() ||
         !request.query.first("AWSAccessKeyId").empty() ||
         !request.query.first("X-Amz-Credential").empty();
}

S3Result<Caller> authenticate(const Larder& larder, const Request& request) {
  if (!hasCredentials(request)) {
    return Caller{};
  }
  auto inputs = getS3SignatureInputs(larder, request, request.headers.get("Authorization"),
                                     request.query.first("AWSAccessKeyId"),
                                     request.query.first("X-Amz-Credential"), currentUnixSeconds());
  if (!inputs) {
    return std::unexpected(std::move(inputs.error()));
  }
  auto account = verifySignature(larder, request, *inputs);
  if (!account) {
    return std::unexpected(std::move(account.error()));
  }
  Caller caller;
  caller.signing = chunkSigningFor(**account, *inputs, request);
  caller.account = std::move(*account);
  return caller;
}

S3Result<Caller> authenticateFormUpload(const Larder& larder, const Request& request) {
  auto form = readFormUpload(request);
  if (!form) {
    return std::unexpected(std::move(form.error()));
  }
  auto account = verifySignature(larder, request, form->signature);
  if (!account) {
    return std::unexpected(std::move(account.error()));
  }
  Caller caller;
  caller.account = std::move(*account);
  caller.form.emplace(std::move(*form));
  return caller;
}

S3Result<std::shared_ptr<const accounts::LarderAccess>> findAccountByKeys(const Larder& larder,
                                                                          std::string_view access,
                                                                          std::string_view secret) {
  std::set<std::string> attempted;
  while (true) {
    auto candidate = findAnotherKeyForAccount(larder.credentialLookup(), access, &attempted);
    if (!candidate) {
      return std::unexpected(noAccountFor(access, !attempted.empty(), candidate.error().message));
    }
    if (util::constantTimeEquals(candidate->account->secret, secret)) {
      return candidate->account;
    }
  }
}

S3Result<std::shared_ptr<const accounts::LarderAccess>> determineS3SecretKey(
    const Larder& larder, const std::vector<std::string>& credParts, std::string_view access,
    std::string_view stringToSign, std::string_view reqSignature) {
  std::set<std::string> attempted;
  while (true) {
    auto candidate = findAnotherKeyForAccount(larder.credentialLookup(), access, &attempted);
    if (!candidate) {
      Error logged = candidate.error();
      logged.message = util::formatText("%s (keys tried: %s)", candidate.error().message,
                                        formatAttempted(attempted));
      logServerError(larder, nullptr, "determineS3SecretKey", "findAnotherKeyForAccount", &logged);
      break;
    }
    if (signatureMatches(larder, *candidate->account, credParts, stringToSign, reqSignature)) {
      return candidate->account;
    }
  }
  // A candidate that was tried means the access key is known: its secret did not sign this.
  const bool known = !attempted.empty();

  std::string keys(access);
  for (char& c : keys) {
    if (c == ':') {
      c = ',';
    }
  }
  auto resolved = resolveAccountFromKey(larder.credentialLookup(), keys);
  if (!resolved) {
    return std::unexpected(noAccountFor(access, known, resolved.error().message));
  }
  if (signatureMatches(larder, *resolved->account, credParts, stringToSign, reqSignature)) {
    return resolved->account;
  }
  return std::unexpected(noAccountFor(
      access, true, util::formatText("Credential lookup failed for key \"%s\"", resolved->key)));
}

S3Result<std::shared_ptr<const accounts::LarderAccess>> determineS3SecretKey(
    const Larder& larder, const SignatureInputs& in) {
  auto account =
      determineS3SecretKey(larder, in.credParts, in.access, in.stringToSign, in.reqSignature);
  for (size_t i = 0; !account && i < in.alternateStringsToSign.size(); ++i) {
    auto other = determineS3SecretKey(larder, in.credParts, in.access, in.alternateStringsToSign[i],
                                      in.reqSignature);
    // Once the access key proved known, the answer stays SignatureDoesNotMatch.
    if (other || other.error().code == S3ErrorCode::SignatureDoesNotMatch ||
        account.error().code != S3ErrorCode::SignatureDoesNotMatch) {
      account = std::move(other);
    }
  }
  return account;
}

}  // namespace hollin::s3
