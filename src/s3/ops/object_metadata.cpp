#include "s3/ops/object_metadata.h"

#include <algorithm>
#include <map>

#include "s3/answers/s3_errors.h"
#include "s3/body/body_checksums.h"
#include "store/fs_ops.h"
#include "store/metadata_xattr.h"
#include "util/digest.h"
#include "util/format.h"
#include "util/secure_random.h"
#include "util/strings.h"

namespace hollin::s3 {
namespace {

constexpr std::string_view kAmzPrefix = "x-amz-";
constexpr std::string_view kUserMetaPrefix = "x-amz-meta-";
constexpr std::string_view kEmptyBodyMd5 = "d41d8cd98f00b204e9800998ecf8427e";

// Accepts both letter cases, and makeEtagFromRequestHeader returns such a value unchanged, so an
// upper-case MD5 stays upper-case in the ETag.
bool isHex32(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Credentials never reach the record: session tokens, signatures, customer keys.
bool isCredentialHeader(std::string_view name) {
  return name.ends_with("-signature") || name == "x-amz-security-token" ||
         name.find("-customer-key") != std::string_view::npos ||
         name.find("credential") != std::string_view::npos;
}

// Content headers kept under their own lower-case name with their first value.
bool isKeptContentHeader(std::string_view name) {
  return name == "content-type" || name == "cache-control" || name == "content-disposition" ||
         name == "content-language" || name == "expires";
}

// The stored key of an "x-amz-" header (name lower-cased), or empty when it is not kept. A
// header never lands on a key the store or a write sets itself (the store's "hollin-" keys,
// the ETag, the content headers, checksums and their type), so a client cannot forge them.
std::string amzMetadataKey(std::string_view name) {
  const std::string_view rest = name.substr(kAmzPrefix.size());
  if (rest.empty() || rest == "date" || name.find("metadata-directive") != std::string_view::npos ||
      isCredentialHeader(name)) {
    return {};
  }
  if (rest == "sdk-checksum-algorithm" || rest == "checksum-algorithm") {
    return "checksum-algorithm";
  }
  if (rest.starts_with("hollin-") || rest == "etag" || isKeptContentHeader(rest) ||
      rest == "content-encoding" || rest.starts_with("checksum")) {
    return {};
  }
  // Tags are checked and kept by the store under its own key (tag_sets.h).
  if (rest == "tagging" || rest == "tagging-directive") {
    return {};
  }
  return std::string(rest);
}

constexpr char kOctetMarker = '\0';

}  // namespace

std::string storedHeaderValue(std::string_view value) {
  if (util::isValidUtf8(value)) {
    return std::string(value);
  }
  std::string stored(1, kOctetMarker);
  for (char c : value) {
    const auto octet = static_cast<unsigned char>(c);
    if (octet < 0x80) {
      stored += c;
    } else {
      stored += static_cast<char>(0xC0 | (octet >> 6));
      stored += static_cast<char>(0x80 | (octet & 0x3F));
    }
  }
  return stored;
}

std::string headerValueFromStore(std::string_view stored) {
  if (stored.empty() || stored.front() != kOctetMarker) {
    return std::string(stored);
  }
  std::string value;
  for (size_t i = 1; i < stored.size(); ++i) {
    const auto c = static_cast<unsigned char>(stored[i]);
    // Undoes the two-byte form: C3 A9 gives (3 << 6) | 0x29, which is 0xE9 again. A lead byte with
    // nothing after it is copied as it stands, so the read never passes the end.
    if ((c & 0xE0) == 0xC0 && i + 1 < stored.size()) {
      value +=
          static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(stored[i + 1]) & 0x3F));
      ++i;
    } else {
      value += static_cast<char>(c);
    }
  }
  return value;
}

void getS3Metadata(const Request& request, util::Json& meta) {
  std::map<std::string, std::vector<std::string_view>> byName;
  for (const auto& [name, value] : request.headers.entries()) {
    byName[util::toLower(name)].push_back(value);
  }
  for (const auto& [name, values] : byName) {
    if (name.starts_with(kAmzPrefix)) {
      if (values.size() != 1) {
        continue;
      }
      if (std::string key = amzMetadataKey(name); !key.empty()) {
        meta[key] = storedHeaderValue(values.front());
      }
    } else if (isKeptContentHeader(name)) {
      if (!values.front().empty()) {
        meta[name] = storedHeaderValue(values.front());
      }
    } else if (name == "content-encoding") {
      std::vector<std::string> codings;
      for (std::string_view value : values) {
        for (const auto& token : util::split(value, ",")) {
          std::string coding = util::toLower(util::trimSpace(token));
          if (!coding.empty() && coding != "aws-chunked") {
            codings.push_back(std::move(coding));
          }
        }
      }
      if (!codings.empty()) {
        meta[name] = util::join(codings, ", ");
      }
    }
  }
}

S3Status validateS3MetadataSize(const Request& request) {
  size_t bytes = 0;
  for (const auto& [name, value] : request.headers.entries()) {
    // Names are compared as sent, in either case. "x-amz-meta-color: red" counts 5 + 3 = 8 bytes,
    // and a repeated header counts each time. A total equal to the limit passes.
    if (name.size() >= kUserMetaPrefix.size() &&
        util::equalsIgnoreCase(std::string_view(name).substr(0, kUserMetaPrefix.size()),
                               kUserMetaPrefix)) {
      bytes += name.size() - kUserMetaPrefix.size() + value.size();
    }
  }
  if (bytes > kMaxUserMetadataBytes) {
    return s3Fail(
        S3ErrorCode::InvalidArgument,
        util::formatText("Your metadata headers exceed the maximum allowed metadata size "
                         "(%d bytes of user metadata, at most %d)",
                         static_cast<int64_t>(bytes), static_cast<int64_t>(kMaxUserMetadataBytes)),
        "getS3Metadata");
  }
  return {};
}

std::string makeEtagFromRequestHeader(const Request& request, const HashingInputStream* stream,
                                      std::string_view knownMd5Hex, std::string_view randomSeed,
                                      int64_t contentLength) {
  if (isHex32(knownMd5Hex)) {
    return std::string(knownMd5Hex);
  }
  // The computed MD5 comes before the header: the stream has checked the header against
  // it, and only the computed one describes the stored bytes.
  if (stream != nullptr && stream->etagHasher.hasher) {
    return util::getHashSumHex(*stream->etagHasher.hasher);
  }
  if (std::string fromHeader = getContentMd5Hex(request); !fromHeader.empty()) {
    return fromHeader;
  }
  if (contentLength == 0) {
    return std::string(kEmptyBodyMd5);
  }
  // If the seeded key cannot be made, a random name stands in, so finding an ETag never fails. The
  // cut at 32 characters matches the length of an MD5 in hex.
  auto random = util::makeRandomKey256(randomSeed);
  return (random ? *random : store::randomHexName()).substr(0, 32);
}

util::Json makeS3Metadata(const Request& request, const BodyDigests& digests,
                          std::string_view path) {
  util::Json meta = util::Json::object();
  getS3Metadata(request, meta);
  meta["etag"] = makeEtagFromRequestHeader(request, digests.stream, digests.knownMd5Hex, path,
                                           digests.contentLength);
  // Only a checksum compared with the body may be answered later as the body's.
  if (!digests.checksumAlgorithm.empty() && !digests.checksumBase64.empty()) {
    // The capital letters keep this key apart from those taken from headers, which are lower-case.
    meta["Checksum" + util::toUpper(digests.checksumAlgorithm)] = digests.checksumBase64;
    meta["checksum-type"] = "FULL_OBJECT";
  }
  return meta;
}

Result<util::Json> saveS3Metadata(const Request& request, const BodyDigests& digests,
                                  const TagSet& tags, int fd, const std::string& path) {
  util::Json meta = makeS3Metadata(request, digests, path);
  setTagsOfRecord(meta, tags);
  if (auto written = store::writeJsonMetaFd(fd, path, meta); !written) {
    return std::unexpected(written.error());
  }
  return meta;
}

}  // namespace hollin::s3
