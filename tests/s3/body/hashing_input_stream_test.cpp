/*
 * Checks the stream that hashes a request body while it is read, against its declared length and
 * its expected digests. The fixture tests wire a stream to a string source with open(), drain it
 * with readAll(), and then look at failure(), finish() and the hashers. The last test moves the
 * digests to another thread through a BlockingRunner while copyStream reuses the buffer, and
 * compares the results with digests computed directly over the body.
 */
#include "s3/body/hashing_input_stream.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "s3/http_types.h"
#include "store/copy_stream.h"
#include "support/string_reader.h"
#include "util/base64.h"
#include "util/digest.h"

namespace hollin::s3 {
namespace {

// Hands out the text in pieces of at most `piece` bytes; then the end, or a failure.
using PieceReader = testing::StringReader;

class HashingInputStreamTest : public ::testing::Test {
 protected:
  // Call this before any read. The stream keeps a pointer to raw, so raw must stay alive while the
  // stream is read; a rawLength of -1 stands for an unknown length.
  void open(PieceReader& raw, int64_t rawLength) {
    stream_.inner = &raw;
    stream_.rawLength = rawLength;
    stream_.etagHasher = Hasher{"md5", "", util::createHasher("md5")};
  }

  // Everything the stream delivers, or its error; bounded.
  S3Result<std::string> readAll(size_t bufSize = 4) {
    std::string out;
    std::vector<char> buf(bufSize);
    // The bound turns a stream that never reports its end into a failed test rather than a hang.
    // With the default 4-byte buffer it allows for at most 40,000 bytes.
    for (int i = 0; i < 10000; ++i) {
      auto got = stream_.read(buf);
      if (!got) {
        // The error is taken from failure(), which carries the S3 code and message that the tests
        // compare.
        return std::unexpected(stream_.failure());
      }
      if (*got == 0) {
        return out;
      }
      out.append(buf.data(), *got);
    }
    return s3Fail(S3ErrorCode::InternalError, "no end");
  }

  HashingInputStream stream_;
};

// The source holds 11 bytes in pieces of 3, so after "hel" a full second piece would run past the
// declared 5. The consumed count shows that nothing beyond them was taken from the source, and the
// MD5 is that of "hello" alone.
TEST_F(HashingInputStreamTest, ReadsExactlyTheDeclaredLength) {
  PieceReader raw("hello world", 3);
  open(raw, 5);
  auto got = readAll();
  if (!got) {
    ADD_FAILURE() << got.error().message;
    return;
  }
  EXPECT_EQ(*got, "hello");
  EXPECT_EQ(raw.consumed(), 5u);
  EXPECT_EQ(util::getHashSumHex(*stream_.etagHasher.hasher), "5d41402abc4b2a76b9719d911017c592");
  EXPECT_TRUE(stream_.ended());
  EXPECT_TRUE(stream_.finish().has_value());
}

// Once the body has come up short, a further read fails too and finish() repeats the first
// message, so a caller that missed the read error still can't take the body as complete.
TEST_F(HashingInputStreamTest, ShortBodyFailsAndTheFailureStays) {
  PieceReader raw("hello", 64);
  open(raw, 10);
  auto got = readAll();
  if (got) {
    ADD_FAILURE() << "short body accepted";
    return;
  }
  EXPECT_EQ(got.error().code, S3ErrorCode::IncompleteBody);
  EXPECT_EQ(got.error().message, "The request body ended after 5 of 10 bytes");
  std::vector<char> buf(4);
  auto again = stream_.read(buf);
  EXPECT_FALSE(again.has_value());
  auto finished = stream_.finish();
  if (finished) {
    ADD_FAILURE() << "finish passed";
  } else {
    EXPECT_EQ(finished.error().message, got.error().message);
  }
}

TEST_F(HashingInputStreamTest, UnknownLengthReadsToTheEnd) {
  PieceReader raw("hello", 2);
  open(raw, -1);
  auto got = readAll();
  EXPECT_TRUE(got && *got == "hello");
}

TEST_F(HashingInputStreamTest, PassesOnTheBodysReadError) {
  // The last argument makes the source fail after its text instead of ending.
  PieceReader raw("hello", 64, true);
  open(raw, -1);
  auto got = readAll();
  if (got) {
    ADD_FAILURE() << "read error lost";
  } else {
    EXPECT_EQ(got.error().message, "connection reset");
  }
}

// Two of five bytes are read and no length was declared, so finish() can't rely on a count to
// notice the remaining three.
TEST_F(HashingInputStreamTest, FinishRefusesUnreadData) {
  PieceReader raw("hello", 64);
  open(raw, -1);
  std::vector<char> buf(2);
  EXPECT_TRUE(stream_.read(buf).has_value());
  auto finished = stream_.finish();
  if (finished) {
    ADD_FAILURE() << "finish passed with data left";
  } else {
    EXPECT_EQ(finished.error().message, "The request body holds more data than was read");
  }
}

// Closing after 2 of 5 declared bytes must not pass for a regular end.
TEST_F(HashingInputStreamTest, CloseBeforeTheEndIsNoCompleteBody) {
  PieceReader raw("hello", 64);
  open(raw, 5);
  std::vector<char> buf(2);
  EXPECT_TRUE(stream_.read(buf).has_value());
  stream_.close();
  EXPECT_FALSE(stream_.finish().has_value());
}

TEST_F(HashingInputStreamTest, CloseAfterTheEndKeepsTheDigests) {
  PieceReader raw("hello", 64);
  open(raw, 5);
  EXPECT_TRUE(readAll().has_value());
  stream_.close();
  EXPECT_TRUE(stream_.finish().has_value());
  // The hasher is read after close() and finish(), so neither may reset or release it.
  EXPECT_EQ(util::getHashSumHex(*stream_.etagHasher.hasher), "5d41402abc4b2a76b9719d911017c592");
}

// Calls the hashing step directly instead of through read(), with a second hasher set beside the
// MD5 one. The expected text is the base64 form of the CRC-32 bytes 36 10 a6 86.
TEST_F(HashingInputStreamTest, ReadAndHashImplDigestsWhatItRead) {
  PieceReader raw("hello", 64);
  open(raw, -1);
  stream_.dataHasher = Hasher{"crc32", "", util::createHasher("crc32")};
  std::vector<char> buf(16);
  auto got = stream_.readAndHashImpl(buf);
  EXPECT_TRUE(got && *got == 5);
  EXPECT_EQ(util::getHashSumBase64(*stream_.dataHasher.hasher), "NhCmhg==");
}

// Runs started work on a thread of its own after a pause, so a digest that read a buffer the
// caller had already refilled would come out wrong.
class SlowThreadRunner final : public BlockingRunner {
 public:
  explicit SlowThreadRunner(std::chrono::microseconds pause) : pause_(pause) {}
  // Waits for the work to end before the members go away.
  ~SlowThreadRunner() override { joinHoldingThread(); }
  void run(const std::function<void()>& work) override { work(); }
  void start(std::function<void()> work) override {
    // Waits for the previous work first, so at most one piece of work runs at a time.
    join();
    ++started;
    running_ = std::async(std::launch::async, [work = std::move(work), pause = pause_] {
      std::this_thread::sleep_for(pause);
      work();
    });
  }
  void join() override {
    if (running_.valid()) {
      // get() rethrows what the work threw and leaves the future invalid, so the valid() check
      // makes a second join() do nothing.
      running_.get();
    }
  }
  void joinHoldingThread() noexcept override {
    if (running_.valid()) {
      // wait() does not rethrow, which this noexcept method needs; the future stays valid, so a
      // later join() can still deliver the exception.
      running_.wait();
    }
  }
  int started = 0;

 private:
  std::chrono::microseconds pause_;
  std::future<void> running_;
};

// Accepts all data in one call, so the copy never sees a short write.
class StringWriter final : public store::Writer {
 public:
  Result<size_t> write(std::span<const char> data) override {
    text.append(data.data(), data.size());
    return data.size();
  }
  std::string text;
};

// Digests run beside the copy, whether the caller fills its buffer's halves in turn or the
// whole buffer each time: the digests match the body and a wrong Content-MD5 still fails.
TEST(HashingInputStreamBeside, DigestsMatchTheBodyWhateverTheBufferUse) {
  // 716,817 bytes is no multiple of the 256 KiB buffer or of its 128 KiB halves, so the copy ends
  // on a partly filled buffer.
  std::string body(700 * 1024 + 17, '\0');
  for (size_t i = 0; i < body.size(); ++i) {
    // Bytes vary with their position, and the pattern repeats only after 2^21 of them, beyond the
    // body's length. A digest over refilled or misplaced data therefore comes out different.
    body[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  auto md5 = util::createHasher("md5");
  md5->update(body);
  const std::string rightMd5 = util::getHashSumBase64(*md5);
  struct Case {
    store::BufferUse use;
    size_t piece;
    bool wrongMd5;
    std::chrono::microseconds pause;  // before the digesting thread starts
  };
  using std::chrono::microseconds;
  // A pause longer than a reading waits on a runner thread makes the reading stop the
  // digesting thread at its piece and wait for it to end instead.
  for (const Case& c :
       {Case{store::BufferUse::HalvesInTurn, 64 * 1024, false, microseconds(300)},
        Case{store::BufferUse::HalvesInTurn, 300 * 1024, false, microseconds(300)},
        Case{store::BufferUse::Whole, 100 * 1024, false, microseconds(300)},
        Case{store::BufferUse::HalvesInTurn, 64 * 1024, true, microseconds(300)},
        Case{store::BufferUse::HalvesInTurn, 64 * 1024, false, microseconds(30000)}}) {
    SCOPED_TRACE(::testing::Message()
                 << "piece " << c.piece << " whole " << (c.use == store::BufferUse::Whole)
                 << " wrong " << c.wrongMd5 << " pause " << c.pause.count());
    // Declared before the stream, as is raw, so that both outlive it: the stream holds pointers to
    // them.
    SlowThreadRunner runner(c.pause);
    PieceReader raw(body, c.piece);
    HashingInputStream stream;
    stream.inner = &raw;
    stream.rawLength = static_cast<int64_t>(body.size());
    // An MD5 digest has 16 bytes, so the wrong value is well formed and can fail only by
    // comparison.
    stream.etagHasher =
        Hasher{"md5", c.wrongMd5 ? util::encodeBase64(std::string(16, 'x')) : rightMd5,
               util::createHasher("md5")};
    stream.dataHasher = Hasher{"crc32c", "", util::createHasher("crc32c")};
    stream.digestBeside(&runner);
    std::vector<char> buffer(256 * 1024);
    StringWriter out;
    store::CopyOutcome copied = store::copyStream(out, stream, buffer, 0, {}, c.use);
    // Has to come before the hashers are read below, since digesting may still be under way on the
    // runner's thread.
    stream.settleDigests();
    EXPECT_GE(runner.started, 1);  // the digests ran on the runner's thread
    if (c.wrongMd5) {
      // The mismatch must fail the copy itself, not just a later finish().
      EXPECT_FALSE(copied.status.has_value());
      EXPECT_EQ(stream.failure().code, S3ErrorCode::BadDigest);
      continue;
    }
    ASSERT_TRUE(copied.status.has_value()) << copied.status.error().message;
    EXPECT_EQ(out.text, body);
    EXPECT_TRUE(stream.finish().has_value());
    EXPECT_EQ(util::getHashSumBase64(*stream.etagHasher.hasher), rightMd5);
    auto crc = util::createHasher("crc32c");
    crc->update(body);
    EXPECT_EQ(util::getHashSumBase64(*stream.dataHasher.hasher), util::getHashSumBase64(*crc));
  }
}

}  // namespace
}  // namespace hollin::s3
