/*
 * Turns the raw bytes of a chunked upload into plain data with a small state machine: a header
 * gives a size, that many data bytes follow, and a chunk of size zero leads to the trailer section
 * and the end. readImpl() drives the states, and finishChunk() closes each chunk by checking its
 * signature and clearing the per-chunk fields. In a signed body each signature is computed over
 * the one before it, starting from the request's own, so chunks must be finished once and in
 * order. A chunk is checked only after its last byte, so callers must read on until ended() before
 * relying on the data.
 */
#include "s3/body/aws_chunked.h"

#include <algorithm>
#include <limits>

#include "util/digest.h"
#include "util/format.h"
#include "util/hex.h"
#include "util/strings.h"

namespace hollin::s3 {

namespace {

constexpr std::string_view kChunkSignaturePrefix = "chunk-signature=";
constexpr std::string_view kTrailerSignatureName = "x-amz-trailer-signature";
constexpr std::string_view kEmptySha256Hex =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// ";" + "chunk-signature=" + 64 hex digits + CR LF.
constexpr size_t kSignaturePartLength = 1 + 16 + 64 + 2;
// The size must end at this position or earlier, so the whole header fits its buffer.
constexpr size_t kMaxSeparatorPos = 17;

bool isHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return util::hexDigitValue(c) >= 0; });
}

std::unexpected<S3Error> failWith(S3ErrorCode code, std::string message) {
  return s3Fail(code, std::move(message), "readBody");
}

// The raw body could not be read (the client went away, a time-out): it is incomplete.
std::unexpected<S3Error> failRead(const Error& err, std::string_view what) {
  return failWith(S3ErrorCode::IncompleteBody, withContext(err, what).message);
}

// Lower-case hex of HMAC-SHA256(key, text).
std::string signText(std::string_view key, std::string_view text) {
  return util::encodeHex(util::hmacSha256(key, text));
}

}  // namespace

AwsDechunker::AwsDechunker(std::optional<ChunkSigningInputs> signing)
    : signing_(std::move(signing)) {
  // chunkDigest_ exists exactly when signing_ is set, so finishChunk() uses it without a check of
  // its own.
  if (signing_) {
    previousSignature_ = signing_->seedSignature;
    chunkDigest_ = util::createHasher("sha256");
  }
}

// Defined here because the header only forward-declares util::Hasher, and the unique_ptr needs the
// complete type to destroy it.
AwsDechunker::~AwsDechunker() = default;

// The view points into trailers_, so it must not outlive the decoder. A missing line and a line
// with an empty value give the same empty result.
std::string_view AwsDechunker::trailer(std::string_view name) const {
  for (const auto& line : trailers_) {
    if (util::equalsIgnoreCase(line.name, name)) {
      return line.value;
    }
  }
  return {};
}

S3Result<size_t> AwsDechunker::read(util::Reader& raw, std::span<char> buf) {
  // This check must come before readImpl(), whose loop treats a state that is not Header, Trailer
  // or Ended as Data and would go on reading after a failure.
  if (state_ == State::Failed) {
    return std::unexpected(error_);
  }
  S3Result<size_t> got = readImpl(raw, buf);
  if (!got) {
    state_ = State::Failed;
    error_ = got.error();
  }
  return got;
}

// An error is returned at once even when buf already holds data of this call: the body has
// failed, and its last bytes must not look valid to a caller that stops reading there.
S3Result<size_t> AwsDechunker::readImpl(util::Reader& raw, std::span<char> buf) {
  size_t filled = 0;
  // Short raw reads are joined up, so a result smaller than buf means the body has ended. An empty
  // buf returns 0 without any progress; ended() tells the two apart.
  while (filled < buf.size() && state_ != State::Ended) {
    if (state_ == State::Header) {
      auto complete = readHeader(raw);
      if (!complete) {
        return std::unexpected(complete.error());
      }
      if (!*complete) {
        return failWith(S3ErrorCode::IncompleteBody, "The body ended inside an AWS chunk header");
      }
      // The final chunk has no data to trigger finishChunk() below, so it is closed as soon as its
      // header is complete.
      if (curChunkSize_ == 0) {
        if (auto done = finishChunk(); !done) {
          return std::unexpected(done.error());
        }
        state_ = State::Trailer;
      } else {
        state_ = State::Data;
      }
      continue;
    }
    if (state_ == State::Trailer) {
      auto done = readTrailer(raw);
      if (!done) {
        return std::unexpected(done.error());
      }
      state_ = State::Ended;
      continue;
    }
    // Data: never more than the rest of this chunk.
    auto room = static_cast<uint64_t>(buf.size() - filled);
    // Greater than zero here, because a chunk leaves the Data state on its last byte; want is
    // therefore at least 1, and a raw read of 0 can only mean that the body stopped.
    auto left = static_cast<uint64_t>(curChunkSize_ - thisChunkBytesRead_);
    auto want = static_cast<size_t>(std::min(room, left));
    auto got = raw.read(buf.subspan(filled, want));
    if (!got) {
      return failRead(got.error(), "read AWS chunk data");
    }
    if (*got == 0) {
      return failWith(S3ErrorCode::IncompleteBody,
                      util::formatText("The body ended inside an AWS chunk after %d of %d bytes",
                                       thisChunkBytesRead_, curChunkSize_));
    }
    size_t n = std::min(*got, want);
    if (chunkDigest_) {
      chunkDigest_->update(std::string_view(buf.data() + filled, n));
    }
    filled += n;
    thisChunkBytesRead_ += static_cast<int64_t>(n);
    totalChunkBytesRead_ += static_cast<int64_t>(n);
    if (thisChunkBytesRead_ == curChunkSize_) {
      if (auto done = finishChunk(); !done) {
        return std::unexpected(done.error());
      }
      state_ = State::Header;
    }
  }
  return filled;
}

S3Result<bool> AwsDechunker::readHeader(util::Reader& raw) {
  // Alternates parsing and reading: parseHeader() names a total length, only the missing bytes are
  // fetched, and the header is parsed again. It is complete once the length asked for is already
  // held, which also means that its ending has been validated.
  while (true) {
    auto needed = parseHeader();
    if (!needed) {
      return std::unexpected(needed.error());
    }
    if (*needed <= headerPos_) {
      return true;
    }
    auto got = raw.read(std::span<char>(curHeader_.data() + headerPos_, *needed - headerPos_));
    if (!got) {
      return failRead(got.error(), "read AWS chunk header");
    }
    if (*got == 0) {
      return false;
    }
    headerPos_ += std::min(*got, *needed - headerPos_);
  }
}

// Reads the header in windows that never reach past its end: until the size is known, the
// next two bytes always belong to the header (a digit is followed by at least a terminator;
// ";" by the signature; "\r" by "\n"), and once the terminator is seen the length is fixed.
S3Result<size_t> AwsDechunker::parseHeader() {
  // The line break after a chunk's data is read as the start of the next header, so each header
  // but the first begins with two extra bytes. For "5\r\nhello\r\n0\r\n" the first header is
  // "5\r\n" and the second "\r\n0\r\n".
  size_t prefix = isFirstChunk_ ? 0 : 2;
  for (size_t i = 0; i < std::min(prefix, headerPos_); ++i) {
    if (curHeader_[i] != "\r\n"[i]) {
      return failWith(S3ErrorCode::InvalidRequest, "Missing line break after AWS chunk data");
    }
  }
  if (headerPos_ < prefix) {
    return prefix + 2;
  }
  // The size is parsed afresh from its first digit after each read until a separator is found;
  // later calls skip this block and keep the stored size.
  if (separatorPos_ == 0) {
    int64_t size = 0;
    size_t i = prefix;
    for (; i < headerPos_; ++i) {
      int digit = util::hexDigitValue(curHeader_[i]);
      if (digit < 0) {
        break;
      }
      // Digits may fill positions up to 16, so the separator is at 17 at the latest and a signed
      // header ends at 17 + 83 = 100, the size of curHeader_. The line break counts too, which
      // leaves 17 digits for the first chunk and 15 for later ones.
      if (i >= kMaxSeparatorPos) {
        return failWith(S3ErrorCode::InvalidRequest,
                        "Could not find chunk size separator in AWS chunk header");
      }
      // Tested before multiplying, so size * 16 + digit cannot overflow: 7fffffffffffffff is
      // accepted, while 8000000000000000 is refused at its last digit.
      if (size > (std::numeric_limits<int64_t>::max() - digit) / 16) {
        return failWith(S3ErrorCode::InvalidRequest, "Chunk size too large in AWS chunk header");
      }
      size = size * 16 + digit;
    }
    if (i == headerPos_) {
      return i + 2;
    }
    char c = curHeader_[i];
    // Refusing a header without digits also keeps separatorPos_ above 0, the value that stands for
    // "not found yet".
    if (i == prefix || (c != ';' && c != '\r')) {
      return failWith(S3ErrorCode::InvalidRequest,
                      util::formatText("Unexpected character in AWS chunk header: %c", c));
    }
    if (signing_ && c != ';') {
      return failWith(S3ErrorCode::SignatureDoesNotMatch,
                      "Missing chunk signature in AWS chunk header");
    }
    separatorPos_ = i;
    curChunkSize_ = size;
    headerHasSignature_ = c == ';';
  }
  // For a first header starting "400;" the separator is at 3 and the end at 3 + 83 = 86; for
  // "400\r" the end is 5.
  size_t end = separatorPos_ + (headerHasSignature_ ? kSignaturePartLength : 2);
  if (headerPos_ < end) {
    return end;
  }
  std::string_view header(curHeader_.data(), end);
  if (!headerHasSignature_) {
    if (header[separatorPos_ + 1] != '\n') {
      return failWith(S3ErrorCode::InvalidRequest, "Malformed line break in AWS chunk header");
    }
    return end;
  }
  std::string_view rest = header.substr(separatorPos_ + 1);
  std::string_view signature = rest.substr(kChunkSignaturePrefix.size(), 64);
  if (!rest.starts_with(kChunkSignaturePrefix) || !isHex(signature) || !rest.ends_with("\r\n")) {
    return failWith(S3ErrorCode::InvalidRequest, "Malformed chunk signature in AWS chunk header");
  }
  // Setting bit 0x20 turns A-F into a-f and leaves digits unchanged, which holds only because
  // isHex() has passed. finishChunk() compares with lower-case hex.
  std::transform(signature.begin(), signature.end(), chunkSignature_.begin(),
                 [](char c) { return static_cast<char>(c | 0x20); });
  return end;
}

S3Status AwsDechunker::finishChunk() {
  if (signing_) {
    std::string stringToSign = "AWS4-HMAC-SHA256-PAYLOAD\n" + signing_->timestamp + "\n" +
                               signing_->scope + "\n" + previousSignature_ + "\n" +
                               std::string(kEmptySha256Hex) + "\n" +
                               util::getHashSumHex(*chunkDigest_);
    std::string expected = signText(signing_->signingKey, stringToSign);
    std::string_view given(chunkSignature_.data(), chunkSignature_.size());
    if (!util::constantTimeEquals(expected, given)) {
      return failWith(S3ErrorCode::SignatureDoesNotMatch,
                      util::formatText("AWS chunk signature does not match after %d bytes",
                                       totalChunkBytesRead_));
    }
    // The next chunk, or the trailer, signs over this value, so it moves on only after a match.
    previousSignature_ = std::move(expected);
    chunkDigest_->reset();
  }
  // Clears what belongs to one chunk, so the next header is parsed from nothing;
  // totalChunkBytesRead_ keeps counting over the whole body.
  headerPos_ = 0;
  separatorPos_ = 0;
  headerHasSignature_ = false;
  curChunkSize_ = 0;
  thisChunkBytesRead_ = 0;
  isFirstChunk_ = false;
  return {};
}

// Trailer lines are short, so they are read one byte at a time: that keeps the decoder from
// consuming anything after the blank line that ends them.
S3Result<bool> AwsDechunker::readTrailer(util::Reader& raw) {
  size_t lineStart = 0;
  while (true) {
    char c = 0;
    auto got = raw.read(std::span<char>(&c, 1));
    if (!got) {
      return failRead(got.error(), "read AWS chunked trailer");
    }
    if (*got == 0) {
      if (trailerText_.empty()) {
        // The body may stop right after the final chunk header.
        break;
      }
      return failWith(S3ErrorCode::IncompleteBody, "The body ended inside the AWS chunked trailer");
    }
    // Checked before the byte is stored, so a section of exactly 4096 bytes, line breaks and
    // closing blank line included, still passes.
    if (trailerText_.size() >= kMaxTrailerBytes) {
      return failWith(S3ErrorCode::InvalidRequest, "AWS chunked trailer too long");
    }
    trailerText_.push_back(c);
    if (c != '\n') {
      continue;
    }
    // This view into trailerText_ is valid only until the next push_back, which may move the text;
    // what is kept from it is copied below.
    std::string_view line = std::string_view(trailerText_).substr(lineStart);
    if (!line.ends_with("\r\n")) {
      return failWith(S3ErrorCode::InvalidRequest, "Malformed line in AWS chunked trailer");
    }
    line.remove_suffix(2);
    lineStart = trailerText_.size();
    if (line.empty()) {
      break;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return failWith(S3ErrorCode::InvalidRequest, "Malformed line in AWS chunked trailer");
    }
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    // The signature line stays out of trailers_, so it is neither offered to callers nor part of
    // the text that it signs.
    if (util::equalsIgnoreCase(name, kTrailerSignatureName)) {
      trailerSignature_ = util::toLower(util::trimSpace(value));
    } else {
      trailers_.push_back({std::string(name), std::string(value)});
    }
  }
  if (auto done = finishTrailer(); !done) {
    return std::unexpected(done.error());
  }
  return true;
}

// In a signed body trailer lines count only with a matching trailer signature; a signed body
// without trailer lines needs none.
S3Status AwsDechunker::finishTrailer() {
  if (!signing_ || trailers_.empty()) {
    return {};
  }
  if (trailerSignature_.empty()) {
    return failWith(S3ErrorCode::SignatureDoesNotMatch,
                    "Missing trailer signature in AWS chunked body");
  }
  // Lines are signed in the order and spelling received, each ended by a bare "\n" in place of the
  // "\r\n" on the wire.
  std::string canonical;
  for (const auto& line : trailers_) {
    canonical += line.name + ":" + line.value + "\n";
  }
  // previousSignature_ is by now the signature of the zero-size chunk, which ties the trailer to
  // the end of the chain.
  std::string stringToSign = "AWS4-HMAC-SHA256-TRAILER\n" + signing_->timestamp + "\n" +
                             signing_->scope + "\n" + previousSignature_ + "\n" +
                             util::getSha256HexString(canonical);
  std::string expected = signText(signing_->signingKey, stringToSign);
  if (!util::constantTimeEquals(expected, trailerSignature_)) {
    return failWith(S3ErrorCode::SignatureDoesNotMatch,
                    "AWS chunked trailer signature does not match");
  }
  previousSignature_ = std::move(expected);
  return {};
}

// HashingInputStream also calls this with a one-byte buffer once the declared length is delivered,
// which makes the decoder read the final chunk and the trailer behind the last data byte.
S3Result<size_t> readFromChunkedStream(AwsDechunker& dechunker, util::Reader& raw,
                                       std::span<char> buf) {
  return dechunker.read(raw, buf);
}

}  // namespace hollin::s3
