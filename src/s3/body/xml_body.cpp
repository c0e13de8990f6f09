#include "s3/body/xml_body.h"

#include "s3/body/body_checksums.h"
#include "s3/body/hashing_input_stream.h"
#include "util/format.h"

namespace hollin::s3 {
namespace {

constexpr size_t kReadPiece = 64 * 1024;

S3Error tooLarge(int64_t maxBytes) {
  return s3Error(S3ErrorCode::MalformedXML,
                 util::formatText("The XML you provided was larger than %d bytes", maxBytes),
                 "readXmlBody");
}

S3Error withStep(S3Error failure) {
  failure.step = "readXmlBody";
  return failure;
}

}  // namespace

S3Result<std::string> readXmlBody(const XmlBodyRequest& body) {
  // "n/a": no ETag to compute; a Content-MD5 or announced checksum is still checked.
  HashingInputStream stream;
  auto expected = wrapS3InputStream(body.larder, body.account, body.request, body.contentLength,
                                    "n/a", stream, body.signing);
  if (!expected) {
    return std::unexpected(withStep(expected.error()));
  }
  if (*expected > body.maxBytes) {
    return std::unexpected(tooLarge(body.maxBytes));
  }
  std::string document;
  if (*expected > 0) {
    document.reserve(static_cast<size_t>(*expected));
  }
  // Read to the end the body itself reports: a declared length, the last chunk of either
  // framing, or the close of a body of unknown length.
  for (;;) {
    const size_t at = document.size();
    document.resize(at + kReadPiece);
    auto got = stream.read(std::span<char>(document.data() + at, kReadPiece));
    if (!got) {
      return std::unexpected(withStep(stream.failure()));
    }
    document.resize(at + *got);
    if (*got == 0) {
      break;
    }
    if (static_cast<int64_t>(document.size()) > body.maxBytes) {
      return std::unexpected(tooLarge(body.maxBytes));
    }
  }
  if (auto finished = stream.finish(); !finished) {
    return std::unexpected(withStep(finished.error()));
  }
  return document;
}

Status scanXmlBody(std::string_view document, std::vector<std::string> matchingTags,
                   const util::XmlTagCallback& onTag) {
  util::XmlIterator iterator;
  iterator.matchingTags = std::move(matchingTags);
  return iterator.Iterate(std::span<const char>(document.data(), document.size()), onTag);
}

}  // namespace hollin::s3
