#include "s3/body/hashing_input_stream.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
// How long the digesting thread waits for the next piece before it ends.
constexpr auto kDigestLinger = std::chrono::milliseconds(5);
// How long a reading waits on a runner thread for the digest of memory it wants to reuse.
constexpr auto kDigestWait = std::chrono::milliseconds(20);

bool overlaps(std::span<const char> a, std::span<const char> b) {
  return !a.empty() && !b.empty() && a.data() < b.data() + b.size() &&
         b.data() < a.data() + a.size();
}

}  // namespace

// The pieces handed to the digesting thread, in the order of the bytes. The thread takes
// them one after another while there are any, so neither the reading nor the digests wait
// for a hand-over between pieces; the reading waits only to reuse memory whose digest is
// still pending. No task of the shared runner waits long for
// another, so lanes of many uploads cannot hold all its threads waiting on each other: the
// thread waits at most kDigestLinger for the next piece, then ends (the next hand-over starts
// it again); a reading waits at most kDigestWait on a runner thread for its piece, then stops
// the digesting thread at that piece and waits for it to end, holding no thread.
struct HashingInputStream::DigestLane {
  std::mutex mutex;
  std::condition_variable changed;            // a piece was handed over or done, or the end
  std::deque<std::span<const char>> pending;  // the front one is being digested
  uint64_t digested = 0;                      // pieces done since the lane began
  uint64_t stopAt = UINT64_MAX;               // the thread ends once this many are done
  bool running = false;                       // a thread has been started and not ended
  bool closing = false;                       // no more pieces will come
};

HashingInputStream::HashingInputStream() = default;

HashingInputStream::~HashingInputStream() {
  if (lane_) {
    closeLane();
    digestRunner_->joinHoldingThread();
  }
}

void HashingInputStream::closeLane() {
  {
    std::lock_guard lock(lane_->mutex);
    lane_->closing = true;
  }
  lane_->changed.notify_all();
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
  if (!lane_) {
    lane_ = std::make_unique<DigestLane>();
  }
  bool start = false;
  {
    std::lock_guard lock(lane_->mutex);
    lane_->pending.push_back(std::exchange(queuedDigest_, {}));
    start = !std::exchange(lane_->running, true);
  }
  if (start) {
    startDigestThread();
  } else {
    lane_->changed.notify_all();
  }
}

void HashingInputStream::startDigestThread() {
  digestRunner_->start([this, &lane = *lane_] {
    std::unique_lock lock(lane.mutex);
    for (;;) {
      if (lane.pending.empty() && !lane.closing) {
        lane.changed.wait_for(lock, kDigestLinger,
                              [&] { return !lane.pending.empty() || lane.closing; });
      }
      if (lane.pending.empty() || lane.digested >= lane.stopAt) {
        break;
      }
      const std::span<const char> next = lane.pending.front();
      lock.unlock();
      try {
        digestNow(next);
      } catch (...) {
        lock.lock();
        lane.running = false;
        throw;  // join() passes it on
      }
      lock.lock();
      lane.pending.pop_front();
      ++lane.digested;
      lane.changed.notify_all();
    }
    lane.running = false;
    lane.changed.notify_all();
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
  DigestLane& lane = *lane_;
  bool reached = false;
  digestRunner_->run([&lane, &reached, needed] {
    std::unique_lock lock(lane.mutex);
    lane.changed.wait_for(lock, kDigestWait,
                          [&] { return lane.digested >= needed || !lane.running; });
    reached = lane.digested >= needed;
  });
  if (reached) {
    return;
  }
  {
    std::lock_guard lock(lane_->mutex);
    lane_->stopAt = needed;
  }
  // The thread ends at that piece (or has ended on a failure, which join() passes on).
  digestRunner_->join();
  bool restart = false;
  {
    std::lock_guard lock(lane_->mutex);
    lane_->stopAt = UINT64_MAX;
    restart = !lane_->pending.empty();
    lane_->running = restart;
  }
  if (restart) {
    startDigestThread();
  }
}

void HashingInputStream::joinDigests(bool keepQueued) {
  if (digestRunner_ == nullptr) {
    return;
  }
  if (lane_) {
    closeLane();
    digestRunner_->join();  // the thread ends when no piece is left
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
