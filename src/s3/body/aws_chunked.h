// Decoding of "aws-chunked" request bodies: chunk headers with or without a chunk signature,
// the final zero-size chunk and the trailer lines after it, and the check of the signature
// chain when signing inputs are given. One decoder per body, used by one request task.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "s3/answers/s3_errors.h"
#include "util/error.h"
#include "util/reader.h"

namespace hollin::util {
class Hasher;
}

namespace hollin::s3 {

// What the chunk and trailer signatures of a signed streaming upload are checked with; the
// request's version-4 authentication supplies it.
struct ChunkSigningInputs {
  std::string signingKey;     // raw bytes of the derived version-4 signing key
  std::string timestamp;      // the request's compact UTC time ("20240506T070809Z")
  std::string scope;          // "date/region/service/aws4_request"
  std::string seedSignature;  // the request's own signature, 64 hex digits
};

// One "name:value" line after the final chunk, as received.
struct TrailerLine {
  std::string name;
  std::string value;
};

// Longest trailer section (every line after the final chunk) a body may carry.
inline constexpr size_t kMaxTrailerBytes = 4096;

// The decoding state of one aws-chunked body. Header and trailer bytes are read from the raw
// body exactly, so no data byte is ever read into them and nothing past the end of the
// framing is consumed; memory is fixed whatever sizes the body announces.
class AwsDechunker {
 public:
  // With signing inputs every chunk must carry a chunk signature and the chain is verified
  // (and the trailer signature when the body has trailers); without, chunk signatures are
  // read and discarded and trailer signatures ignored.
  explicit AwsDechunker(std::optional<ChunkSigningInputs> signing = std::nullopt);
  ~AwsDechunker();
  AwsDechunker(const AwsDechunker&) = delete;
  AwsDechunker& operator=(const AwsDechunker&) = delete;

  // Fills buf with decoded data read from raw; 0 once the final chunk and the trailer section
  // have been read. Failures stay (every later call returns the same one): InvalidRequest for
  // bad framing, IncompleteBody for a body that ends early or cannot be read,
  // SignatureDoesNotMatch for a signature that is missing or does not verify.
  S3Result<size_t> read(util::Reader& raw, std::span<char> buf);

  bool ended() const { return state_ == State::Ended; }
  // Data bytes of all chunks delivered so far.
  int64_t totalChunkBytesRead() const { return totalChunkBytesRead_; }
  // The trailer lines read after the final chunk (without the trailer signature).
  const std::vector<TrailerLine>& trailers() const { return trailers_; }
  // The value of the first trailer line of that name (any case), or empty.
  std::string_view trailer(std::string_view name) const;

 private:
  enum class State { Header, Data, Trailer, Ended, Failed };

  S3Result<size_t> readImpl(util::Reader& raw, std::span<char> buf);
  // Reads the current chunk header up to its end; false when raw ended or gave nothing.
  S3Result<bool> readHeader(util::Reader& raw);
  // Parses what the header holds; returns how many header bytes are needed in all.
  S3Result<size_t> parseHeader();
  S3Status finishChunk();
  S3Result<bool> readTrailer(util::Reader& raw);
  S3Status finishTrailer();

  std::optional<ChunkSigningInputs> signing_;
  std::string previousSignature_;
  std::unique_ptr<util::Hasher> chunkDigest_;  // SHA-256 of the current chunk, when signed

  State state_ = State::Header;
  S3Error error_;
  std::array<char, 100> curHeader_{};
  size_t headerPos_ = 0;
  size_t separatorPos_ = 0;  // position of ";" or of the "\r" ending the size; 0 while unknown
  bool headerHasSignature_ = false;
  bool isFirstChunk_ = true;
  std::array<char, 64> chunkSignature_{};
  int64_t curChunkSize_ = 0;
  int64_t thisChunkBytesRead_ = 0;
  int64_t totalChunkBytesRead_ = 0;

  std::string trailerText_;  // raw trailer section so far, at most kMaxTrailerBytes
  std::vector<TrailerLine> trailers_;
  std::string trailerSignature_;
};

// One read of decoded data from an aws-chunked body (AwsDechunker::read).
S3Result<size_t> readFromChunkedStream(AwsDechunker& dechunker, util::Reader& raw,
                                       std::span<char> buf);

}  // namespace hollin::s3
