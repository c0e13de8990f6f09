// AWS request signatures, version 2 and version 4: the inputs a request claims, the strings
// to sign rebuilt exactly as AWS clients build them, and signature derivation. The same
// builders presign outgoing requests, so a request signed here always verifies here.
// Pure functions of the request and the key; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "s3/answers/s3_errors.h"
#include "s3/http_types.h"
#include "util/base64.h"
#include "util/bytes.h"
#include "util/digest.h"
#include "util/error.h"

namespace hollin::s3 {

struct Larder;

inline constexpr std::string_view kSigV4Algorithm = "AWS4-HMAC-SHA256";
inline constexpr std::string_view kSigningRegion = "ap-southeast-4";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
inline constexpr int64_t kPresignLifetimeSeconds = 86400;
// A header-signed request whose time is further than this from the server's clock is refused,
// so a captured request cannot be replayed later.
inline constexpr int64_t kMaxClockSkewSeconds = 15 * 60;

// What a request claims: empty credParts means version 2.
struct SignatureInputs {
  std::vector<std::string> credParts;  // access key, date, region, service, "aws4_request"
  std::string access;
  std::string stringToSign;
  std::string reqSignature;  // exactly as the client sent it
  // Version 2 only: the same string with the resources that clients sign in place of the
  // decoded path: the path as sent (escaped), and "/bucket/" for a bucket-level "/bucket".
  std::vector<std::string> alternateStringsToSign;
  // Version 4 only: the compact time and the scope ("date/region/service/aws4_request") the
  // string to sign names, which the chunk signatures of a streaming body chain on from.
  std::string timestamp;
  std::string scope;
  // Signed in the Authorization header (not presigned in the query, nor by a form).
  bool headerSigned = false;
};

// The longest lifetime a version-4 presigned URL may claim (seven days); a longer or negative
// X-Amz-Expires is refused.
inline constexpr int64_t kMaxPresignedLifetimeSeconds = 604800;

// Finds the request's form (v2/v4, header/query) and rebuilds its string to sign. Checks the
// expiry of presigned forms against nowUnix, and the time of header forms, and of presigned
// version-4 forms ahead of the clock, against the allowed clock skew. Fails as S3 answers:
// the code (AccessDenied, RequestTimeTooSkewed, AuthorizationHeaderMalformed,
// AuthorizationQueryParametersError, InvalidArgument) and S3's words as the message, with the
// reason that names what is wrong as the detail (for the log only).
S3Result<SignatureInputs> getS3SignatureInputs(const Larder& larder, const Request& request,
                                               std::string_view auth, std::string_view v2Access,
                                               std::string_view v4Credential, int64_t nowUnix);

std::string buildStringToSignV2(const Larder& larder, const Request& request,
                                std::string_view timeParamValue);
// The same with resourcePath in place of the request's path.
std::string buildStringToSignV2(const Larder& larder, const Request& request,
                                std::string_view timeParamValue, std::string_view resourcePath);
// Signed header values are written as AWS signers write them: trimmed, each inner run of
// whitespace one blank.
std::string buildStringToSignV4(const Larder& larder, const Request& request,
                                const std::vector<std::string>& credParts,
                                std::string_view algorithm, std::string_view signedHeaders);

// Version 2 (empty credParts): base64 HMAC-SHA1. Version 4: hex HMAC-SHA256 with the key
// chain "AWS4"+secret, then each credential part after the first.
std::string deriveS3Signature(std::string_view key, std::string_view stringToSign,
                              const std::vector<std::string>& credParts);

// The version-4 signing key: HMAC chain of "AWS4"+secret over the credential parts after
// the first (date, region, service, terminator).
util::Bytes deriveSigningKey(std::string_view secret, const std::vector<std::string>& credParts);

// Standard base64 of HMAC-SHA1(key, data): the version-2 signature.
inline std::string getHmacSha1Base64(std::string_view key, std::string_view data) {
  return util::encodeBase64(util::hmacSha1(key, data));
}

// Escapes one query value: every byte but ASCII letters, digits and - _ . ~ as %XY.
std::string escapeS3Query(std::string_view vRaw);
// Escapes one query key as a URL query component: a blank becomes "+".
std::string escapeQueryComponent(std::string_view text);
// key=value pairs in ascending key order, values escaped by escapeS3Query; skips skipKey.
std::string buildCanonicalQuery(const QueryMap& query, std::string_view skipKey);
// The request path as signed: as received when that is a valid escaping of the decoded
// path, otherwise the decoded path escaped.
std::string escapedRequestPath(const Request& request);

std::string getSubstringUntilOrEnd(std::string_view str, size_t offset, std::string_view delim);

// Presigns an outgoing request for kPresignLifetimeSeconds (version 4, signed header
// "host"): rewrites its query and sets its host from hostHeader. Not safe to run twice at
// once on one request.
void embedNewS3Signature(const Larder& larder, Request& request, std::string_view hostHeader,
                         std::string_view access, std::string_view secret, int64_t nowUnix);

// What a header signature of an outgoing request was made with: the chunk signatures of a
// body sent in signed aws-chunked form chain from it.
struct HeaderSignature {
  std::string timestamp;   // compact UTC time, as in X-Amz-Date
  std::string scope;       // "date/region/s3/aws4_request"
  std::string signature;   // 64 hex digits
  util::Bytes signingKey;  // the derived version-4 key of the scope
};

// Signs an outgoing request in its Authorization header (version 4, region kSigningRegion):
// sets its host from hostHeader, "X-Amz-Date" from nowUnix and "X-Amz-Content-Sha256" to
// payloadHash, signs host and every header that reads the same in every canonical form (one
// value without blanks at its ends or runs of blanks; others travel unsigned), and encodes
// its query into rawQuery. Not safe to run twice at once on one request.
HeaderSignature signS3RequestHeaders(const Larder& larder, Request& request,
                                     std::string_view hostHeader, std::string_view access,
                                     std::string_view secret, int64_t nowUnix,
                                     std::string_view payloadHash);

// The signature of one chunk of a signed aws-chunked body: previous is the seed signature
// for the first chunk and the chunk before's signature after it; chunkSha256Hex the SHA-256 of
// the chunk's data (of nothing for the final chunk).
std::string signAwsChunk(const HeaderSignature& seed, std::string_view previous,
                         std::string_view chunkSha256Hex);

// Parses the three HTTP date forms (IMF-fixdate, RFC 850, asctime, and "+0000" zones) or,
// with compact set, the
// compact form 20240506T070809Z. Unix seconds, or an error naming the text.
Result<int64_t> parseRequestTime(std::string_view text, bool compact);

}  // namespace hollin::s3
