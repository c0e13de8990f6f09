// The reader of request bodies: removes aws-chunked framing, digests the decoded bytes (the
// ETag's MD5, the announced checksum, the signed payload hash) in the same pass, and refuses a
// body that is shorter than declared or does not match its digests. One per request task.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "s3/body/aws_chunked.h"
#include "s3/body/stream_adapters.h"
#include "util/digest.h"
#include "util/error.h"
#include "util/reader.h"

namespace hollin::s3 {

class BlockingRunner;

// One running digest and the client's value for it.
struct Hasher {
  std::string algorithm;                 // lower-case for server-side digests ("md5", "crc32c")
  std::string expectedSum;               // base64 of the digest; empty: nothing to compare
  std::unique_ptr<util::Hasher> hasher;  // null for an unknown algorithm, or when another serves
};

// The public fields are filled (wrapS3InputStream, makeHashingInputStream) before the first
// read and not changed afterwards, except expectedSum, which a trailer may supply.
class HashingInputStream final : public util::Reader {
 public:
  util::Reader* inner = nullptr;            // the raw body; not owned
  std::unique_ptr<AwsDechunker> dechunker;  // set when the body is aws-chunked
  Hasher etagHasher;                        // MD5 of the decoded body, for the ETag
  Hasher dataHasher;                        // the announced checksum

  int64_t rawLength = -1;         // the declared raw length; -1 when unknown
  int64_t decodedLength = -1;     // the declared decoded length; -1 when unknown
  std::string expectedSha256Hex;  // a signed payload hash to verify; empty for none
  std::string trailerChecksum;    // trailer line whose value becomes dataHasher.expectedSum

  HashingInputStream();
  HashingInputStream(const HashingInputStream&) = delete;
  HashingInputStream& operator=(const HashingInputStream&) = delete;
  ~HashingInputStream() override;

  // Digests from now on run on `runner`'s thread beside the reading (null: inline, as by
  // default), so hashing overlaps receiving and writing. The caller must leave the bytes of
  // each read unchanged and alive until its next read from another place in memory, or until
  // settleDigests(): reads into one buffer's two halves in turn overlap best.
  void digestBeside(BlockingRunner* runner) { digestRunner_ = runner; }
  // Waits for the digesting of every byte read so far; afterwards the caller may reuse or
  // release its buffer. Called by the end-of-body checks too.
  void settleDigests();

  // Decoded bytes; 0 at the end. The end is reported only for a complete body that matches
  // every expected value; otherwise an error (EIO) whose S3 failure failure() tells. The
  // checks run as soon as the declared length has been delivered, so a caller that stops
  // reading there still gets the error from its last read. Failures stay.
  Result<size_t> read(std::span<char> buf) override;

  // Reads what remains of the framing (final chunk, trailer) and runs the end-of-body checks
  // if no read has; fails when decoded data is left unread. Idempotent.
  S3Status finish();

  // Why the body failed: IncompleteBody (short, long, unreadable), BadDigest,
  // XAmzContentSHA256Mismatch, InvalidRequest (framing) or SignatureDoesNotMatch (a chunk
  // signature). Meaningful once a read or finish() failed.
  const S3Error& failure() const { return error_; }

  // Drops the dechunker and detaches inner; the digests stay readable.
  void close();

  // One read from the raw body into buf, digesting what was obtained.
  Result<size_t> readAndHashImpl(std::span<char> buf);

  // Decoded bytes delivered so far.
  int64_t bytesDelivered() const { return delivered_; }
  bool ended() const { return state_ == State::Ended; }

 private:
  enum class State { Reading, Ended, Failed };

  void prepare();
  // Digests the bytes just read: at once, or queued to run beside the reading.
  void digest(std::span<const char> bytes);
  void digestNow(std::span<const char> bytes);
  // Hands the queued bytes to the digesting thread, which takes them in order.
  void startQueuedDigest();
  void startDigestThread();
  // Tells the digesting thread that no more pieces come, so it ends once none is left.
  void closeLane();
  // Waits until no handed bytes overlap buf.
  void waitForDigestsOver(std::span<const char> buf);
  // Waits for the handed digesting and ends the digesting thread; drops the queued bytes
  // undigested when `keepQueued` is false (the body failed), else digests them.
  void joinDigests(bool keepQueued);
  bool reachedDeclaredEnd() const;
  // Reads the rest of the framing and checks the whole body; sets the end or the failure.
  S3Status endBody();
  S3Status checkBody();
  std::unexpected<S3Error> failBody(S3Error err);

  bool prepared_ = false;
  LimitedInputStream raw_;
  std::unique_ptr<util::Hasher> sha256_;
  BlockingRunner* digestRunner_ = nullptr;
  std::span<const char> queuedDigest_;  // read, not yet handed to the digesting thread
  struct DigestLane;
  std::unique_ptr<DigestLane> lane_;  // pieces handed over; set while the thread runs
  int64_t delivered_ = 0;
  State state_ = State::Reading;
  S3Error error_;
};

// Base64 of the announced checksum's digest (the ETag's MD5 when that serves for "md5"), or
// empty when no algorithm was announced or it is unknown.
std::string calculateInputStreamHash(const HashingInputStream& stream);

// Passes when expectedSum is empty or equals calculatedSum (compared in constant time);
// otherwise BadDigest "Checksum mismatch: ...".
S3Status verifyDigest(std::string_view calculatedSum, std::string_view expectedSum);

}  // namespace hollin::s3
