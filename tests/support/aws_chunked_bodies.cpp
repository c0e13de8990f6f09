/*
 * Builds chunked bodies in which each chunk is its length in hex, a line break and the data,
 * closed by a chunk of length 0. In the signed form each signature goes into the next, so chunks
 * are signed in sending order and the trailer signature builds on the last.
 */
#include "support/aws_chunked_bodies.h"

#include <string_view>

#include "util/digest.h"
#include "util/format.h"
#include "util/hex.h"

namespace hollin::testing {
namespace {

const std::string kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string hexSize(size_t n) { return util::formatText("%x", static_cast<int64_t>(n)); }

std::string sign(const s3::ChunkSigningInputs& in, std::string_view kind, const std::string& prev,
                 const std::string& tail) {
  const std::string text =
      std::string(kind) + "\n" + in.timestamp + "\n" + in.scope + "\n" + prev + "\n" + tail;
  return util::encodeHex(util::hmacSha256(in.signingKey, text));
}

}  // namespace

std::string unsignedChunked(const std::vector<std::string>& chunks, const std::string& trailer) {
  std::string body;
  for (const auto& chunk : chunks) {
    body += hexSize(chunk.size()) + "\r\n" + chunk + "\r\n";
  }
  // One chunk "hello" gives "5\r\nhello\r\n0\r\n\r\n". An empty string among the chunks would
  // write the closing chunk too early.
  return body + "0\r\n" + trailer + "\r\n";
}

std::string signedChunked(const s3::ChunkSigningInputs& in, std::vector<std::string> chunks,
                          const std::vector<s3::TrailerLine>& trailers) {
  std::string body;
  std::string prev = in.seedSignature;
  // The appended empty chunk lets the loop sign the closing chunk like the others.
  chunks.emplace_back();
  for (const auto& chunk : chunks) {
    prev = sign(in, "AWS4-HMAC-SHA256-PAYLOAD", prev,
                kEmptySha256 + "\n" + util::getSha256HexString(chunk));
    body += hexSize(chunk.size()) + ";chunk-signature=" + prev + "\r\n" + chunk;
    // Trailer lines follow the closing chunk's header directly, so it gets no line break of its
    // own.
    if (!chunk.empty()) {
      body += "\r\n";
    }
  }
  if (!trailers.empty()) {
    std::string canonical;
    for (const auto& line : trailers) {
      body += line.name + ":" + line.value + "\r\n";
      // The signed text ends lines with "\n" alone, while the body sends "\r\n".
      canonical += line.name + ":" + line.value + "\n";
    }
    body += "x-amz-trailer-signature:" +
            sign(in, "AWS4-HMAC-SHA256-TRAILER", prev, util::getSha256HexString(canonical)) +
            "\r\n";
  }
  return body + "\r\n";
}

}  // namespace hollin::testing
