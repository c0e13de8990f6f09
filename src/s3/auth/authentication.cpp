#include "s3/auth/authentication.h"

#include <cerrno>
#include <chrono>
#include <set>

#include "s3/answers/server_log.h"
#include "s3/auth/credential_cache.h"
#include "util/digest.h"
#include "util/format.h"
#include "util/strings.h"

namespace hollin::s3 {
namespace {

std::string formatAttempted(const std::set<std::string>& attempted) {
  std::string out = "map[";
  bool first = true;
  for (const auto& key : attempted) {
    out += first ? "" : " ";
    out += key + ":true";
    first = false;
  }
  return out + "]";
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

}  // namespace

int64_t currentUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<std::shared_ptr<const accounts::LarderAccess>> determineS3SecretKey(
    Larder& larder, const std::vector<std::string>& credParts, std::string_view access,
    std::string_view stringToSign, std::string_view reqSignature) {
  std::set<std::string> attempted;
  while (true) {
    auto candidate = findAnotherKeyForAccount(larder.credentialLookup(), access, &attempted);
    if (!candidate) {
      Error logged = candidate.error();
      logged.message = util::formatText("%v (attempted %v)", candidate.error().message,
                                        formatAttempted(attempted));
      logServerError(larder, nullptr, "determineS3SecretKey", "findAnotherKeyForAccount", &logged);
      break;
    }
    if (signatureMatches(larder, *candidate->account, credParts, stringToSign, reqSignature)) {
      return candidate->account;
    }
  }
  // A candidate that was tried means the access key is known: its secret did not sign this.
  const int refusal = attempted.empty() ? ENOENT : EACCES;

  std::string keys(access);
  for (char& c : keys) {
    if (c == ':') {
      c = ',';
    }
  }
  auto resolved = resolveAccountFromKey(larder.credentialLookup(), keys);
  if (!resolved) {
    return fail(resolved.error().message, refusal);
  }
  if (signatureMatches(larder, *resolved->account, credParts, stringToSign, reqSignature)) {
    return resolved->account;
  }
  return fail(util::formatText("Credential lookup failed for key \"%s\"", resolved->key), EACCES);
}

Result<accounts::LarderAccess> determineS3SecretKey(Larder& larder, const SignatureInputs& in) {
  auto account =
      determineS3SecretKey(larder, in.credParts, in.access, in.stringToSign, in.reqSignature);
  bool known = !account && account.error().code == EACCES;
  for (size_t i = 0; !account && i < in.alternateStringsToSign.size(); ++i) {
    account = determineS3SecretKey(larder, in.credParts, in.access, in.alternateStringsToSign[i],
                                   in.reqSignature);
    known = known || (!account && account.error().code == EACCES);
  }
  if (!account) {
    return fail(account.error().message, known ? EACCES : ENOENT);
  }
  return **account;
}

}  // namespace hollin::s3
