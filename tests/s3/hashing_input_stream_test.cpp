/*
 * Drives the body stream that hashes a request body while it is being read. Each test puts a
 * scripted reader beneath the stream, declares a length or -1 for unknown, reads some or all of
 * the text, and then asks finish whether the body was complete. The tests hold the stream to its
 * declared length, to a failure that persists once it has happened, and to digests that survive
 * close.
 */
#include "s3/body/hashing_input_stream.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/string_reader.h"
#include "util/digest.h"

namespace hollin::s3 {
namespace {

// Hands out the text in pieces of at most `piece` bytes; then the end, or a failure.
using PieceReader = testing::StringReader;

class HashingInputStreamTest : public ::testing::Test {
 protected:
  // Must run before the first read, since it supplies the source, the length and the ETag hasher.
  // The stream is given the reader's address, so the reader has to live as long as the stream is
  // read.
  void open(PieceReader& raw, int64_t rawLength) {
    stream_.inner = &raw;
    stream_.rawLength = rawLength;
    stream_.etagHasher = Hasher{"md5", "", util::createHasher("md5")};
  }

  // Everything the stream delivers, or its error; bounded.
  S3Result<std::string> readAll(size_t bufSize = 4) {
    std::string out;
    std::vector<char> buf(bufSize);
    // The bound turns a stream that never reports its end into a failed test instead of a hang.
    for (int i = 0; i < 10000; ++i) {
      auto got = stream_.read(buf);
      if (!got) {
        // The error is taken from failure(), not from the read result, so this also checks that
        // the stream kept it.
        return std::unexpected(stream_.failure());
      }
      // A read of zero bytes is the end of the body, so buffers passed here must not be empty.
      if (*got == 0) {
        return out;
      }
      out.append(buf.data(), *got);
    }
    return s3Fail(S3ErrorCode::InternalError, "no end");
  }

  HashingInputStream stream_;
};

TEST_F(HashingInputStreamTest, ReadsExactlyTheDeclaredLength) {
  PieceReader raw("hello world", 3);
  open(raw, 5);
  auto got = readAll();
  if (!got) {
    ADD_FAILURE() << got.error().message;
    return;
  }
  EXPECT_EQ(*got, "hello");
  // The source holds 11 bytes but 5 were declared: the stream must not take the remaining 6, nor
  // let them into the digest.
  EXPECT_EQ(raw.consumed(), 5u);
  EXPECT_EQ(util::getHashSumHex(*stream_.etagHasher.hasher), "5d41402abc4b2a76b9719d911017c592");
  EXPECT_TRUE(stream_.ended());
  EXPECT_TRUE(stream_.finish().has_value());
}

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
  // Reading again after the failure must not look like a normal end, and finish has to repeat the
  // first message.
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
  // The third argument makes the reader fail where it would otherwise report its end.
  PieceReader raw("hello", 64, true);
  open(raw, -1);
  auto got = readAll();
  if (got) {
    ADD_FAILURE() << "read error lost";
  } else {
    EXPECT_EQ(got.error().message, "connection reset");
  }
}

TEST_F(HashingInputStreamTest, FinishRefusesUnreadData) {
  PieceReader raw("hello", 64);
  open(raw, -1);
  std::vector<char> buf(2);
  EXPECT_TRUE(stream_.read(buf).has_value());
  // Two of five bytes were read, so finish must refuse: the digest would cover a part of the body.
  auto finished = stream_.finish();
  if (finished) {
    ADD_FAILURE() << "finish passed with data left";
  } else {
    EXPECT_EQ(finished.error().message, "The request body holds more data than was read");
  }
}

TEST_F(HashingInputStreamTest, CloseBeforeTheEndIsNoCompleteBody) {
  PieceReader raw("hello", 64);
  open(raw, 5);
  std::vector<char> buf(2);
  EXPECT_TRUE(stream_.read(buf).has_value());
  // Closing with three declared bytes unread must not turn a partial body into a complete one.
  stream_.close();
  EXPECT_FALSE(stream_.finish().has_value());
}

TEST_F(HashingInputStreamTest, CloseAfterTheEndKeepsTheDigests) {
  PieceReader raw("hello", 64);
  open(raw, 5);
  EXPECT_TRUE(readAll().has_value());
  stream_.close();
  EXPECT_TRUE(stream_.finish().has_value());
  EXPECT_EQ(util::getHashSumHex(*stream_.etagHasher.hasher), "5d41402abc4b2a76b9719d911017c592");
}

TEST_F(HashingInputStreamTest, ReadAndHashImplDigestsWhatItRead) {
  PieceReader raw("hello", 64);
  open(raw, -1);
  stream_.dataHasher = Hasher{"crc32", "", util::createHasher("crc32")};
  std::vector<char> buf(16);
  // Calls the hashing step directly, without read around it. The 16-byte buffer and 64-byte pieces
  // let one call take all five bytes.
  auto got = stream_.readAndHashImpl(buf);
  EXPECT_TRUE(got && *got == 5);
  EXPECT_EQ(util::getHashSumBase64(*stream_.dataHasher.hasher), "NhCmhg==");
}

}  // namespace
}  // namespace hollin::s3
