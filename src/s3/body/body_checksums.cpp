/*
 * Works out, before an upload body is read, which sums it must match and how it is framed, and
 * records both in a HashingInputStream. wrapS3InputStream sets the expected MD5, an optional
 * further checksum, the signed SHA-256 and, for chunked bodies, a decoder, and refuses requests
 * whose announced checks cannot be made. No body byte is read or hashed here; that happens when
 * the stream is read. makeHashingInputStream covers the plain case of one hash without an expected
 * sum.
 */
#include "s3/body/body_checksums.h"

#include <algorithm>

#include "s3/answers/server_log.h"
#include "util/base64.h"
#include "util/digest.h"
#include "util/format.h"
#include "util/hex.h"
#include "util/strings.h"

namespace hollin::s3 {

namespace {

bool isHexDigits(std::string_view text, size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// True when a comma-separated header value lists name (any case, blanks around ignored).
bool listsToken(const Request& request, std::string_view header, std::string_view name) {
  for (const auto& value : request.headers.values(header)) {
    for (const auto& token : util::split(value, ",")) {
      if (util::equalsIgnoreCase(util::trimSpace(token), name)) {
        return true;
      }
    }
  }
  return false;
}

// The lower-case names that x-amz-trailer announces.
std::vector<std::string> trailerNames(const Request& request) {
  std::vector<std::string> names;
  for (const auto& value : request.headers.values(kXAmzTrailer)) {
    for (const auto& token : util::split(value, ",")) {
      if (auto name = util::trimSpace(token); !name.empty()) {
        names.push_back(util::toLower(name));
      }
    }
  }
  return names;
}

}  // namespace

std::string_view signedPayloadHash(const Request& request) {
  if (auto value = request.headers.get(kXAmzContentSha256); !value.empty()) {
    return value;
  }
  return request.query.first("X-Amz-Content-Sha256");
}

// Expects a newly made stream, as fields that do not apply to the request are left untouched. A
// failure can come after the hashers are set, so the stream must not be used then. A chunked body
// of 200 raw bytes that announces 11 decoded bytes returns 11 and keeps 200 in rawLength.
S3Result<int64_t> wrapS3InputStream(const Larder& larder, const accounts::LarderAccess& account,
                                    const Request& request, int64_t contentLength,
                                    std::string_view expectedEtag, HashingInputStream& stream,
                                    const ChunkSigningInputs* signing) {
  // The MD5 is always computed: it is the ETag, and it checks a Content-MD5.
  stream.etagHasher = Hasher{"md5", "", util::createHasher("md5")};
  // An expectedEtag that is not 32 hex digits, such as a multipart ETag ending in "-2", gives way
  // to Content-MD5. Storing the sum as base64 makes the case of its hex digits irrelevant.
  std::string md5Hex =
      isHexDigits(expectedEtag, 32) ? std::string(expectedEtag) : getContentMd5Hex(request);
  if (auto bytes = util::decodeHex(md5Hex); bytes && !bytes->empty()) {
    stream.etagHasher.expectedSum = util::encodeBase64(*bytes);
  }

  std::vector<std::string> trailers = trailerNames(request);
  std::string algorithm = util::toLower(request.headers.get(kXAmzSdkChecksumAlgorithm));
  if (algorithm.empty()) {
    for (const auto& name : trailers) {
      if (name.starts_with(kXAmzChecksumPrefix)) {
        algorithm = name.substr(kXAmzChecksumPrefix.size());
        break;
      }
    }
  }
  if (!algorithm.empty()) {
    std::string checksumHeader = std::string(kXAmzChecksumPrefix) + algorithm;
    std::string expected(request.headers.get(checksumHeader));
    if (expected.empty()) {
      // Without a header the sum may still follow the body, but only if x-amz-trailer announces
      // this very name. The expected value then stays empty and trailerChecksum names the line
      // that will carry it.
      if (std::find(trailers.begin(), trailers.end(), checksumHeader) == trailers.end()) {
        return s3Fail(
            S3ErrorCode::BadDigest,
            util::formatText("Could not find expected checksum for algorithm %s", algorithm),
            "wrapS3InputStream");
      }
      stream.trailerChecksum = checksumHeader;
    }
    // The ETag's MD5 serves an announced MD5 too.
    std::unique_ptr<util::Hasher> digest;
    if (algorithm != "md5") {
      digest = util::createHasher(algorithm);
    }
    stream.dataHasher = Hasher{algorithm, std::move(expected), std::move(digest)};
  }

  std::string_view payloadHash = signedPayloadHash(request);
  // Values such as UNSIGNED-PAYLOAD or a streaming marker are not 64 hex digits, so they set no
  // expected SHA-256.
  if (isHexDigits(payloadHash, 64)) {
    stream.expectedSha256Hex = util::toLower(payloadHash);
  }

  int64_t decodedLength = 0;
  bool hasDecodedLength = false;
  if (auto text = request.headers.get(kXAmzDecodedContentLength); !text.empty()) {
    if (auto parsed = util::parseInteger(text)) {
      if (*parsed < 0) {
        return s3Fail(S3ErrorCode::InvalidRequest,
                      util::formatText("Invalid X-Amz-Decoded-Content-Length %s", text),
                      "wrapS3InputStream");
      }
      decodedLength = *parsed;
      // Kept apart from the number because a stated 0 still announces framing: an empty upload has
      // a final chunk to decode.
      hasDecodedLength = true;
    }
  }

  // Framing is announced by a streaming payload hash and the decoded length that every
  // framing client sends with it; "aws-chunked" in Content-Encoding alone is only a label
  // (clients send it on plain bodies too), so it never turns a plain body into chunks.
  bool isStreaming = payloadHash.starts_with("STREAMING-");
  bool isChunked =
      isStreaming || hasDecodedLength || listsToken(request, "transfer-encoding", "aws-chunked");

  std::optional<ChunkSigningInputs> chunkSigning;
  // Of the streaming values only kStreamingUnsignedPayloadTrailer goes without chunk signatures.
  // The others must be one of the two signed kinds, and an unknown one is refused.
  if (isStreaming && payloadHash != kStreamingUnsignedPayloadTrailer) {
    if (payloadHash != kStreamingSignedPayload && payloadHash != kStreamingSignedPayloadTrailer) {
      return s3Fail(S3ErrorCode::InvalidRequest,
                    util::formatText("Unsupported streaming payload %s", payloadHash),
                    "wrapS3InputStream");
    }
    // Accepting the chunks unverified would let anyone on the path rewrite the body.
    if (signing == nullptr || signing->signingKey.empty()) {
      return s3Fail(S3ErrorCode::InvalidSecurity,
                    "Chunk signatures cannot be verified without the request's signing key",
                    "wrapS3InputStream");
    }
    chunkSigning = *signing;
  }
  // Trailer lines exist only in chunked framing, so on a plain body the announced checksum could
  // never arrive.
  if (!stream.trailerChecksum.empty() && !isChunked) {
    return s3Fail(S3ErrorCode::BadDigest,
                  util::formatText("Could not find expected checksum for algorithm %s", algorithm),
                  "wrapS3InputStream");
  }

  stream.inner = request.body;
  stream.rawLength = contentLength >= 0 ? contentLength : -1;
  if (!isChunked) {
    return contentLength;
  }
  logServerMessage(larder, &account, "wrapS3InputStream", "", log::kDebug, log::kDebug,
                   "using AwsDechunker for this request");
  stream.dechunker = std::make_unique<AwsDechunker>(std::move(chunkSigning));
  stream.decodedLength = hasDecodedLength ? decodedLength : -1;
  return decodedLength != 0 ? decodedLength : contentLength;
}

// Keeps a pointer to inner, which must outlive the stream. A decoder and an ETag hash from earlier
// use are dropped, so the bytes of inner are taken as they are.
void makeHashingInputStream(util::Reader& inner, std::string_view algorithm,
                            HashingInputStream& stream) {
  stream.inner = &inner;
  stream.dechunker.reset();
  stream.etagHasher = Hasher{};
  stream.dataHasher = Hasher{std::string(algorithm), "", util::createHasher(algorithm)};
}

std::map<std::string, std::string> getExpectedChecksums(const util::Json& properties) {
  std::map<std::string, std::string> checksums;
  if (!properties.is_object()) {
    return checksums;
  }
  for (const auto& [key, value] : properties.items()) {
    // "checksum" has 8 letters, so "checksum-" with nothing after it is skipped here.
    // "ChecksumSHA256" and "checksum-sha256" both end up under "sha256".
    if (!value.is_string() || key.size() <= 9) {
      continue;
    }
    const auto& text = value.get_ref<const std::string&>();
    std::string name = util::toLower(key);
    if (text.empty() || !name.starts_with("checksum")) {
      continue;
    }
    if (name.find("algorithm") != std::string::npos) {
      // Adds an empty entry but never replaces a sum already stored, while the branch below
      // overwrites an empty one. So the order of the properties does not matter, and
      // "ChecksumAlgorithm": "CRC32" alone gives "crc32" with an empty sum.
      checksums.try_emplace(util::toLower(text));
    } else if (name.find("type") == std::string::npos) {
      std::string_view rest = std::string_view(name).substr(8);
      if (rest.starts_with("-")) {
        rest.remove_prefix(1);
      }
      checksums[std::string(rest)] = text;
    }
  }
  return checksums;
}

std::string getContentMd5Hex(const Request& request) {
  std::string_view value = request.headers.get("content-md5");
  if (value.empty()) {
    return "";
  }
  // Must come before the base64 attempt: 32 hex digits are also valid base64, for 24 bytes, and
  // would pass the length test below with a wrong sum.
  if (isHexDigits(value, 32)) {
    return std::string(value);
  }
  auto bytes = util::decodeBase64(value);
  if (!bytes || bytes->size() < 16) {
    return "";
  }
  return util::encodeHex(std::span<const uint8_t>(bytes->data(), 16));
}

}  // namespace hollin::s3
