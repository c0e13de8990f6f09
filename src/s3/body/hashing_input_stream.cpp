#include "s3/body/hashing_input_stream.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "s3/http_types.h"
#include "util/format.h"
#include "util/strings.h"

namespace hollin::s3 {

namespace {

// What a reader of the stream sees of a body failure; failure() has its S3 code.
std::unexpected<Error> readError(const S3Error& failure) {
  return std::unexpected(Error{EIO, failure.message});
}

S3Error bodyFailure(S3ErrorCode code, std::string message) {
  return s3Error(code, std::move(message), "readBody");
}

}  // namespace

namespace {

// Digests handed to another thread in pieces of at least this size, so the hand-over costs
// little beside the hashing.
constexpr size_t kDigestStep = 256 * 1024;

bool overlaps(std::span<const char> a, std::span<const char> b) {
  return !a.empty() && !b.empty() && a.data() < b.data() + b.size() &&
         b.data() < a.data() + a.size();
}

}  // namespace

// The pieces handed to the digesting thread, in the order of the bytes. The thread takes
// them one after another as long as there are any, so the reading never waits for a piece's
// hand-over (a thread woken per piece left the digests idle between pieces); it waits only to
// reuse memory whose digest is still pending.
struct HashingInputStream::DigestLane {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::span<const char>> pending;  // the front one is being digested
  uint64_t digested = 0;                      // pieces done since the lane began
  bool closing = false;                       // no more pieces: end when pending is empty
  bool broken = false;                        // a digest failed; join() tells how
};

HashingInputStream::HashingInputStream() = default;

HashingInputStream::~HashingInputStream() {
  if (lane_) {
    {
      std::lock_guard lock(lane_->mutex);
      lane_->closing = true;
    }
    lane_->changed.notify_all();
    digestRunner_->joinHoldingThread();
  }
}

Result<size_t> HashingInputStream::read(std::span<char> buf) {
  if (state_ == State::Failed) {
    return readError(error_);
  }
  if (state_ == State::Ended || buf.empty()) {
    return 0;
  }
  prepare();
  if (overlaps(buf, queuedDigest_)) {
    startQueuedDigest();
  }
  if (lane_) {
    waitForDigestsOver(buf);
  }
  if (reachedDeclaredEnd()) {
    if (auto done = endBody(); !done) {
      return readError(done.error());
    }
    return 0;
  }
  size_t got = 0;
  if (dechunker) {
    auto decoded = readFromChunkedStream(*dechunker, raw_, buf);
    if (!decoded) {
      return readError(failBody(decoded.error()).error());
    }
    got = *decoded;
    digest(buf.first(got));
  } else {
    auto raw = readAndHashImpl(buf);
    if (!raw) {
      // The raw body could not be read (the client went away, a time-out): it is incomplete.
      return readError(
          failBody(bodyFailure(S3ErrorCode::IncompleteBody, raw.error().message)).error());
    }
    got = *raw;
  }
  if (got == 0) {
    if (auto done = endBody(); !done) {
      return readError(done.error());
    }
    return 0;
  }
  delivered_ += static_cast<int64_t>(got);
  if (decodedLength >= 0 && delivered_ > decodedLength) {
    return readError(
        failBody(bodyFailure(S3ErrorCode::IncompleteBody,
                             util::formatText(
                                 "The decoded body is longer than X-Amz-Decoded-Content-Length %d",
                                 decodedLength)))
            .error());
  }
  if (reachedDeclaredEnd()) {
    if (auto done = endBody(); !done) {
      return readError(done.error());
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

S3Status HashingInputStream::finish() {
  if (state_ == State::Failed) {
    return std::unexpected(error_);
  }
  if (state_ == State::Ended) {
    return {};
  }
  char extra = 0;
  auto got = read(std::span<char>(&extra, 1));
  if (!got) {
    return std::unexpected(error_);
  }
  if (*got > 0) {
    return failBody(
        bodyFailure(S3ErrorCode::IncompleteBody, "The request body holds more data than was read"));
  }
  return {};
}

void HashingInputStream::close() {
  joinDigests(state_ == State::Ended);
  dechunker.reset();
  inner = nullptr;
  raw_.close();
  if (state_ == State::Reading) {
    state_ = State::Failed;
    error_ = bodyFailure(S3ErrorCode::IncompleteBody, "The request body was closed before its end");
  }
}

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
  if (digestRunner_ == nullptr) {
    digestNow(bytes);
    return;
  }
  if (bytes.empty()) {
    return;
  }
  if (!queuedDigest_.empty() && queuedDigest_.data() + queuedDigest_.size() == bytes.data()) {
    queuedDigest_ =
        std::span<const char>(queuedDigest_.data(), queuedDigest_.size() + bytes.size());
  } else {
    startQueuedDigest();
    queuedDigest_ = bytes;
  }
  if (queuedDigest_.size() >= kDigestStep) {
    startQueuedDigest();
  }
}

void HashingInputStream::startQueuedDigest() {
  if (queuedDigest_.empty()) {
    return;
  }
  const std::span<const char> piece = std::exchange(queuedDigest_, {});
  if (lane_) {
    {
      std::lock_guard lock(lane_->mutex);
      lane_->pending.push_back(piece);
    }
    lane_->changed.notify_all();
    return;
  }
  lane_ = std::make_unique<DigestLane>();
  lane_->pending.push_back(piece);
  digestRunner_->start([this, &lane = *lane_] {
    std::unique_lock lock(lane.mutex);
    for (;;) {
      lane.changed.wait(lock, [&] { return !lane.pending.empty() || lane.closing; });
      if (lane.pending.empty()) {
        return;
      }
      const std::span<const char> next = lane.pending.front();
      lock.unlock();
      try {
        digestNow(next);
      } catch (...) {
        lock.lock();
        lane.broken = true;
        lane.changed.notify_all();
        throw;
      }
      lock.lock();
      lane.pending.pop_front();
      ++lane.digested;
      lane.changed.notify_all();
    }
  });
}

void HashingInputStream::waitForDigestsOver(std::span<const char> buf) {
  uint64_t needed = 0;
  {
    std::lock_guard lock(lane_->mutex);
    for (size_t i = 0; i < lane_->pending.size(); ++i) {
      if (overlaps(buf, lane_->pending[i])) {
        needed = lane_->digested + i + 1;
      }
    }
    if (needed <= lane_->digested) {
      return;
    }
  }
  // The wait blocks a thread of the runner, not the one serving the request.
  DigestLane& lane = *lane_;
  bool broken = false;
  digestRunner_->run([&lane, &broken, needed] {
    std::unique_lock lock(lane.mutex);
    lane.changed.wait(lock, [&] { return lane.digested >= needed || lane.broken; });
    broken = lane.broken;
  });
  if (broken) {
    joinDigests(false);  // rethrows the digest's failure
  }
}

void HashingInputStream::joinDigests(bool keepQueued) {
  if (digestRunner_ == nullptr) {
    return;
  }
  if (lane_) {
    {
      std::lock_guard lock(lane_->mutex);
      lane_->closing = true;
    }
    lane_->changed.notify_all();
    digestRunner_->join();
    lane_.reset();
  }
  if (keepQueued) {
    digestNow(queuedDigest_);
  }
  queuedDigest_ = {};
}

void HashingInputStream::settleDigests() { joinDigests(state_ != State::Failed); }

void HashingInputStream::digestNow(std::span<const char> bytes) {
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

bool HashingInputStream::reachedDeclaredEnd() const {
  if (dechunker) {
    return decodedLength >= 0 && delivered_ >= decodedLength;
  }
  return rawLength >= 0 && raw_.bytesRead() >= rawLength;
}

S3Status HashingInputStream::endBody() {
  settleDigests();
  if (dechunker && !dechunker->ended()) {
    char extra = 0;
    auto got = readFromChunkedStream(*dechunker, raw_, std::span<char>(&extra, 1));
    if (!got) {
      return failBody(got.error());
    }
    if (*got > 0) {
      return failBody(bodyFailure(
          S3ErrorCode::IncompleteBody,
          util::formatText("The decoded body is longer than X-Amz-Decoded-Content-Length %d",
                           decodedLength)));
    }
  }
  if (auto checked = checkBody(); !checked) {
    return failBody(checked.error());
  }
  state_ = State::Ended;
  return {};
}

S3Status HashingInputStream::checkBody() {
  if (!dechunker && rawLength >= 0 && raw_.bytesRead() < rawLength) {
    return std::unexpected(bodyFailure(
        S3ErrorCode::IncompleteBody, util::formatText("The request body ended after %d of %d bytes",
                                                      raw_.bytesRead(), rawLength)));
  }
  if (decodedLength >= 0 && delivered_ != decodedLength) {
    return std::unexpected(bodyFailure(
        S3ErrorCode::IncompleteBody,
        util::formatText("The decoded body has %d bytes, X-Amz-Decoded-Content-Length %d",
                         delivered_, decodedLength)));
  }
  if (!trailerChecksum.empty()) {
    std::string_view value;
    if (dechunker) {
      value = util::trimSpace(dechunker->trailer(trailerChecksum));
    }
    if (value.empty()) {
      return std::unexpected(
          bodyFailure(S3ErrorCode::IncompleteBody,
                      util::formatText("Missing trailing checksum %s", trailerChecksum)));
    }
    dataHasher.expectedSum = std::string(value);
  }
  if (!etagHasher.expectedSum.empty() && etagHasher.hasher) {
    if (auto same =
            verifyDigest(util::getHashSumBase64(*etagHasher.hasher), etagHasher.expectedSum);
        !same) {
      S3Error failure = same.error();
      failure.message = "Content-MD5: " + failure.message;
      return std::unexpected(std::move(failure));
    }
  }
  if (sha256_ && !util::constantTimeEquals(util::getHashSumHex(*sha256_), expectedSha256Hex)) {
    return std::unexpected(bodyFailure(
        S3ErrorCode::XAmzContentSHA256Mismatch,
        "The provided 'x-amz-content-sha256' header does not match what was computed."));
  }
  if (!dataHasher.expectedSum.empty()) {
    return verifyDigest(calculateInputStreamHash(*this), dataHasher.expectedSum);
  }
  return {};
}

std::unexpected<S3Error> HashingInputStream::failBody(S3Error err) {
  joinDigests(false);
  if (state_ != State::Failed) {
    state_ = State::Failed;
    error_ = std::move(err);
  }
  return std::unexpected(error_);
}

std::string calculateInputStreamHash(const HashingInputStream& stream) {
  const Hasher& data = stream.dataHasher;
  if (data.algorithm.empty()) {
    return "";
  }
  const util::Hasher* digest = data.hasher.get();
  if (digest == nullptr && data.algorithm == "md5") {
    digest = stream.etagHasher.hasher.get();
  }
  return digest != nullptr ? util::getHashSumBase64(*digest) : "";
}

S3Status verifyDigest(std::string_view calculatedSum, std::string_view expectedSum) {
  if (expectedSum.empty() || util::constantTimeEquals(calculatedSum, expectedSum)) {
    return {};
  }
  return s3Fail(
      S3ErrorCode::BadDigest,
      util::formatText("Checksum mismatch: expected \"%s\" != \"%s\"", expectedSum, calculatedSum),
      "readBody");
}

}  // namespace hollin::s3
