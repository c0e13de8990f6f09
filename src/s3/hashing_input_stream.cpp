/*
 * Delivers a request body while digesting it, and turns the last successful read into an error if
 * the whole body does not check out. Each read takes bytes from the length-limited raw reader,
 * through the dechunker when there is one, feeds them to the digests and counts them. Once the
 * declared length is reached or the source ends, endBody consumes leftover framing and checkBody
 * compares lengths and digests. The state moves from Reading to Ended or Failed, and a failure's
 * first error is returned by later calls.
 */
#include "s3/hashing_input_stream.h"

#include "s3/body_checksums.h"
#include "util/format.h"
#include "util/strings.h"

namespace hollin::s3 {

Result<size_t> HashingInputStream::read(std::span<char> buf) {
  if (state_ == State::Failed) {
    return std::unexpected(error_);
  }
  if (state_ == State::Ended || buf.empty()) {
    return 0;
  }
  prepare();
  // Catches a body declared as empty, which is complete before anything has been read.
  if (reachedDeclaredEnd()) {
    if (auto done = endBody(); !done) {
      return std::unexpected(done.error());
    }
    return 0;
  }
  Result<size_t> got = 0;
  if (dechunker) {
    got = readFromChunkedStream(*dechunker, raw_, buf);
    if (got) {
      // Only decoded bytes are digested here; the chunk framing never reaches the digests.
      digest(buf.first(*got));
    }
  } else {
    got = readAndHashImpl(buf);
  }
  if (!got) {
    return failBody(got.error());
  }
  if (*got == 0) {
    if (auto done = endBody(); !done) {
      return std::unexpected(done.error());
    }
    return 0;
  }
  delivered_ += static_cast<int64_t>(*got);
  // With 10 bytes declared and 8 delivered, a read of 5 makes 13 and fails, even though those
  // bytes are already in buf.
  if (decodedLength >= 0 && delivered_ > decodedLength) {
    return failBody(
        Error{kBodyErrorIncomplete,
              util::formatText("The decoded body is longer than X-Amz-Decoded-Content-Length %d",
                               decodedLength)});
  }
  // Checked before returning the data, so a caller that stops at the declared length can't miss a
  // mismatch.
  if (reachedDeclaredEnd()) {
    if (auto done = endBody(); !done) {
      return std::unexpected(done.error());
    }
  }
  return got;
}

Result<size_t> HashingInputStream::readAndHashImpl(std::span<char> buf) {
  prepare();
  auto got = raw_.read(buf);
  if (got) {
    digest(buf.first(*got));
  }
  return got;
}

Status HashingInputStream::finish() {
  if (state_ == State::Failed) {
    return std::unexpected(error_);
  }
  if (state_ == State::Ended) {
    return {};
  }
  // Probes with one byte: a complete body gives 0 and runs the final checks on the way. A byte
  // that does arrive fails the body, even if that read had just moved the state to Ended.
  char extra = 0;
  auto got = read(std::span<char>(&extra, 1));
  if (!got) {
    return std::unexpected(got.error());
  }
  if (*got > 0) {
    return failBody(Error{kBodyErrorIncomplete, "The request body holds more data than was read"});
  }
  return {};
}

void HashingInputStream::close() {
  dechunker.reset();
  inner = nullptr;
  raw_.close();
  // Closing early counts as a failure, so later reads can't report a clean end for a partial body.
  // A body that already ended keeps that state.
  if (state_ == State::Reading) {
    state_ = State::Failed;
    error_ = Error{0, "The request body was closed before its end"};
  }
}

// Runs once, at the first read, because inner, rawLength and expectedSha256Hex are filled in after
// construction. Changing them later has no effect on the raw reader or on whether SHA-256 is
// computed.
void HashingInputStream::prepare() {
  if (prepared_) {
    return;
  }
  prepared_ = true;
  raw_ = LimitedInputStream(inner, rawLength);
  if (!expectedSha256Hex.empty()) {
    sha256_ = util::createHasher("sha256");
  }
}

void HashingInputStream::digest(std::span<const char> bytes) {
  std::string_view view(bytes.data(), bytes.size());
  if (etagHasher.hasher) {
    etagHasher.hasher->update(view);
  }
  if (dataHasher.hasher) {
    dataHasher.hasher->update(view);
  }
  if (sha256_) {
    sha256_->update(view);
  }
}

// An unknown length gives false, leaving the end to be found by a read that returns 0. Chunked
// bodies compare decoded bytes, others raw bytes, since framing makes the two differ.
bool HashingInputStream::reachedDeclaredEnd() const {
  if (dechunker) {
    return decodedLength >= 0 && delivered_ >= decodedLength;
  }
  return rawLength >= 0 && raw_.BytesRead >= rawLength;
}

Status HashingInputStream::endBody() {
  // The declared length can be reached before the final chunk and trailer are read. Asking for one
  // more byte makes the dechunker consume them, which must happen before checkBody looks up the
  // trailer.
  if (dechunker && !dechunker->ended()) {
    char extra = 0;
    auto got = readFromChunkedStream(*dechunker, raw_, std::span<char>(&extra, 1));
    if (!got) {
      return failBody(got.error());
    }
    if (*got > 0) {
      return failBody(
          Error{kBodyErrorIncomplete,
                util::formatText("The decoded body is longer than X-Amz-Decoded-Content-Length %d",
                                 decodedLength)});
    }
  }
  if (auto checked = checkBody(); !checked) {
    return failBody(checked.error());
  }
  state_ = State::Ended;
  return {};
}

// Lengths come first, so a truncated body is reported as incomplete rather than as a digest
// mismatch. The trailer follows, because it supplies the expected value for the last comparison.
Status HashingInputStream::checkBody() {
  if (!dechunker && rawLength >= 0 && raw_.BytesRead < rawLength) {
    return fail(
        util::formatText("The request body ended after %d of %d bytes", raw_.BytesRead, rawLength),
        kBodyErrorIncomplete);
  }
  if (decodedLength >= 0 && delivered_ != decodedLength) {
    return fail(util::formatText("The decoded body has %d bytes, X-Amz-Decoded-Content-Length %d",
                                 delivered_, decodedLength),
                kBodyErrorIncomplete);
  }
  if (!trailerChecksum.empty()) {
    std::string_view value;
    if (dechunker) {
      value = util::trimSpace(dechunker->trailer(trailerChecksum));
    }
    // An announced trailer that is absent or blank fails the body; otherwise the empty expectedSum
    // would skip the comparison.
    if (value.empty()) {
      return fail(util::formatText("Missing trailing checksum %s", trailerChecksum),
                  kBodyErrorIncomplete);
    }
    dataHasher.expectedSum = std::string(value);
  }
  if (!etagHasher.expectedSum.empty() && etagHasher.hasher) {
    if (auto same =
            verifyDigest(util::getHashSumBase64(*etagHasher.hasher), etagHasher.expectedSum);
        !same) {
      return std::unexpected(withContext(same.error(), "Content-MD5"));
    }
  }
  if (sha256_ && !util::constantTimeEquals(util::getHashSumHex(*sha256_), expectedSha256Hex)) {
    return fail("The provided 'x-amz-content-sha256' header does not match what was computed.",
                kBodyErrorContentSha256);
  }
  if (!dataHasher.expectedSum.empty()) {
    return verifyDigest(calculateInputStreamHash(*this), dataHasher.expectedSum);
  }
  return {};
}

std::unexpected<Error> HashingInputStream::failBody(Error err) {
  // Keeps the first error, so passing an already recorded failure through here again changes
  // nothing.
  if (state_ != State::Failed) {
    state_ = State::Failed;
    error_ = std::move(err);
  }
  return std::unexpected(error_);
}

}  // namespace hollin::s3
