// Preparing request bodies for reading (framing, digests and the values to check them
// against), and the checksum helpers around them. Pure functions but for the stream they
// fill; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "accounts/larder_access.h"
#include "s3/body/aws_chunked.h"
#include "s3/body/hashing_input_stream.h"
#include "s3/http_types.h"
#include "s3/larder.h"
#include "util/error.h"
#include "util/json.h"

namespace hollin::s3 {

inline constexpr std::string_view kXAmzContentSha256 = "x-amz-content-sha256";
inline constexpr std::string_view kXAmzDecodedContentLength = "x-amz-decoded-content-length";
inline constexpr std::string_view kXAmzSdkChecksumAlgorithm = "x-amz-sdk-checksum-algorithm";
inline constexpr std::string_view kXAmzTrailer = "x-amz-trailer";
inline constexpr std::string_view kXAmzChecksumPrefix = "x-amz-checksum-";
inline constexpr std::string_view kStreamingSignedPayload = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
inline constexpr std::string_view kStreamingSignedPayloadTrailer =
    "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER";
inline constexpr std::string_view kStreamingUnsignedPayloadTrailer =
    "STREAMING-UNSIGNED-PAYLOAD-TRAILER";

// The payload hash the request was signed over: the header, else the presigned query value.
std::string_view signedPayloadHash(const Request& request);

// Fills stream to read request's body: aws-chunked framing removed when there is one, an MD5
// for the ETag always, the announced checksum (from its header, or from the trailer that
// x-amz-trailer names), and the checks of Content-MD5 (expectedEtag when it is 32 hex digits,
// else the header), X-Amz-Content-Sha256 and the declared lengths. A signed streaming body
// needs signing (from the request's authentication) and is refused without it. Returns the
// number of decoded bytes to expect (contentLength when unknown). The caller reads stream to
// its end, or calls stream.finish() after the bytes it wanted; stream.failure() tells why a
// body failed. Failures here are BadDigest (a checksum announced but not sent),
// InvalidRequest (bad lengths or framing), InvalidSecurity (chunks that cannot be verified)
// or SignatureDoesNotMatch (chunks whose signatures do not verify).
S3Result<int64_t> wrapS3InputStream(const Larder& larder, const accounts::LarderAccess& account,
                                    const Request& request, int64_t contentLength,
                                    std::string_view expectedEtag, HashingInputStream& stream,
                                    const ChunkSigningInputs* signing = nullptr);

// Fills stream to read any reader with one data digest of algorithm and no expected value
// (the client's checksum of what it sends).
void makeHashingInputStream(util::Reader& inner, std::string_view algorithm,
                            HashingInputStream& stream);

// Algorithm name to expected base64 value (empty when only the algorithm is known) from a
// part's or an upload's properties: "ChecksumCRC32", "checksum-crc32", "ChecksumAlgorithm".
std::map<std::string, std::string> getExpectedChecksums(const util::Json& properties);

// The "Content-MD5" header as 32 hex digits: as sent when already hex, else the lower-case
// hex of its first 16 base64-decoded bytes; empty when absent or unreadable.
std::string getContentMd5Hex(const Request& request);

}  // namespace hollin::s3
