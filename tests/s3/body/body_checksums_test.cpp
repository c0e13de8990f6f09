/*
 * Tests the stream an upload reads its body through: wrapS3InputStream picks framing and digests
 * from the request's headers, the stream hashes while it is read, and a mismatch with what was
 * declared ends in an S3 error. WrapTest::run plays the upload for the fixture's tests, except the
 * one that stops after a single read: it wraps a request, reads to the end, calls finish and
 * close, then collects the digests. A failure can thus come from the wrap, before the reading
 * starts, or from the reading itself. The digest and checksum helpers are tested on their own at
 * the end.
 */
#include "s3/body/body_checksums.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/aws_chunked_bodies.h"
#include "support/digests.h"
#include "support/string_reader.h"
#include "util/base64.h"
#include "util/digest.h"
#include "util/format.h"
#include "util/hex.h"
#include "util/strings.h"

namespace hollin::s3 {
namespace {

using PieceReader = testing::StringReader;
using testing::checksumOf;
using testing::md5Hex;
using testing::signedChunked;
using testing::unsignedChunked;

const std::string kSig(64, 'f');
const std::string kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kHelloMd5 = "5d41402abc4b2a76b9719d911017c592";

const ChunkSigningInputs kSigning{std::string(32, 's'), "20240506T070809Z",
                                  "20240506/ap-southeast-4/s3/aws4_request", std::string(64, 'a')};

// One upload's body as the upload reads it: wrap, read everything, finish.
struct BodyRun {
  // An error here means the wrap itself failed; the other fields then keep their defaults, and the
  // default of data is an empty success, so expected has to be tested first.
  S3Result<int64_t> expected = 0;
  S3Result<std::string> data = std::string();
  std::string etagHex;
  std::string checksum;  // calculateInputStreamHash
  // Taken once the stream is drained, since a trailer delivers its value only after the data.
  std::string expectedSum;
};

class WrapTest : public ::testing::Test {
 protected:
  void SetUp() override { larder_ = initLarderObject(""); }

  // Returns the outcome instead of asserting, so that a test can also expect failures. A piece of
  // 1 feeds the raw body byte by byte; signing stays null where a request brings no key to check
  // chunk signatures with.
  BodyRun run(const std::string& body,
              const std::vector<std::pair<std::string, std::string>>& headers,
              size_t piece = 1 << 20, std::string_view expectedEtag = "",
              const ChunkSigningInputs* signing = nullptr) {
    // The request keeps a pointer to this local reader, so the result carries only copies of the
    // data and digests.
    PieceReader raw(body, piece);
    Request request;
    for (const auto& [name, value] : headers) {
      request.headers.add(name, value);
    }
    request.body = &raw;
    // The declared length: the Content-Length header when a case gives one, else the body's.
    request.contentLength = static_cast<int64_t>(body.size());
    // With Content-Length 5 over the 3-byte body hel, the declared 5 wins, which is how the
    // short-body row arises; a missing header gives no number and the body's own size stays.
    if (auto declared = util::parseDecimal(request.headers.get("Content-Length"))) {
      request.contentLength = *declared;
    }
    BodyRun out;
    HashingInputStream stream;
    out.expected = wrapS3InputStream(*larder_, account_, request, request.contentLength,
                                     expectedEtag, stream, signing);
    if (!out.expected) {
      return out;
    }
    std::string data;
    std::vector<char> buf(piece == 1 ? 3 : 65536);
    for (int i = 0; i < 100000; ++i) {
      auto got = stream.read(buf);
      if (!got) {
        // The S3 error with its code is fetched from the stream; the error that read returns is
        // not used.
        out.data = std::unexpected(stream.failure());
        break;
      }
      if (*got == 0) {
        out.data = data;
        break;
      }
      data.append(buf.data(), *got);
    }
    // finish is asked only after a clean end: it can still turn a fully read body into a failure,
    // while a read error keeps its own message.
    if (out.data) {
      if (auto finished = stream.finish(); !finished) {
        out.data = std::unexpected(finished.error());
      }
    }
    stream.close();
    // A stream may have no ETag hasher, as the last test shows for makeHashingInputStream; etagHex
    // then stays empty.
    if (stream.etagHasher.hasher) {
      out.etagHex = util::getHashSumHex(*stream.etagHasher.hasher);
    }
    out.checksum = calculateInputStreamHash(stream);
    out.expectedSum = stream.dataHasher.expectedSum;
    return out;
  }

  std::unique_ptr<Larder> larder_;
  accounts::LarderAccess account_;
};

TEST_F(WrapTest, DecodesTheChunkedExampleWholeOrByteByByte) {
  std::string body =
      "5;chunk-signature=" + kSig + "\r\nhello\r\n0;chunk-signature=" + kSig + "\r\n\r\n";
  for (size_t piece : {size_t{1}, size_t{1 << 20}}) {
    SCOPED_TRACE(piece);
    auto got = run(body, {{"X-Amz-Decoded-Content-Length", "5"}}, piece);
    if (!got.expected || !got.data) {
      ADD_FAILURE() << (got.expected ? got.data.error().message : got.expected.error().message);
      continue;
    }
    EXPECT_EQ(*got.expected, 5);
    EXPECT_EQ(*got.data, "hello");
    // The MD5 of the five decoded bytes; hashing the framed body would give another value.
    EXPECT_EQ(got.etagHex, kHelloMd5);
  }
}

struct WrapCase {
  const char* name;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string wantData;                                // when wantError is empty
  std::string wantError;                               // part of the message
  std::optional<S3ErrorCode> wantCode = std::nullopt;  // none: any
  bool wrapFails = false;  // the failure comes from wrapS3InputStream itself
};

// A declared decoded length is enough to turn chunk decoding on, while aws-chunked in
// Content-Encoding alone leaves the body as it came. What can be judged from the headers fails in
// the wrap, such as a negative length or a missing checksum header; a wrong digest or length fails
// only as the body is read.
TEST_F(WrapTest, ChecksBodiesAgainstWhatTheRequestDeclares) {
  const std::string hello = "hello";
  const std::string helloSha256 = util::getSha256HexString(hello);
  // Holds 3 + 2 = 5 data bytes, so a declared length of 6 fails as too short a body and 4 as too
  // long a one, both with IncompleteBody; the framing itself is intact in these rows.
  const std::string chunked = unsignedChunked({"hel", "lo"});
  const std::string decoded5 = "5";
  // An unknown algorithm is not refused at the wrap: its computed sum is empty, which then differs
  // from the announced abc=. The signed payload hash reports a code of its own,
  // XAmzContentSHA256Mismatch, while Content-MD5 and the checksums share BadDigest. A trailer
  // announced on an unframed body can bring no value, so it fails like a missing header, before
  // reading.
  std::vector<WrapCase> cases = {
      {"plain body", hello, {}, hello, ""},
      {"raw body shorter than Content-Length",
       "hel",
       {{"Content-Length", "5"}},
       "",
       "ended after 3 of 5 bytes",
       S3ErrorCode::IncompleteBody},
      {"Content-MD5 as hex that matches", hello, {{"Content-MD5", kHelloMd5}}, hello, ""},
      {"Content-MD5 as base64 that matches",
       hello,
       {{"Content-MD5", util::encodeBase64(*util::decodeHex(kHelloMd5))}},
       hello,
       ""},
      {"Content-MD5 that differs",
       hello,
       {{"Content-MD5", std::string(32, '0')}},
       "",
       "Checksum mismatch",
       S3ErrorCode::BadDigest},
      {"signed payload hash that matches",
       hello,
       {{"X-Amz-Content-Sha256", helloSha256}},
       hello,
       ""},
      {"signed payload hash in capitals",
       hello,
       {{"X-Amz-Content-Sha256", util::toUpper(helloSha256)}},
       hello,
       ""},
      {"signed payload hash that differs",
       hello,
       {{"X-Amz-Content-Sha256", kEmptySha256}},
       "",
       "x-amz-content-sha256",
       S3ErrorCode::XAmzContentSHA256Mismatch},
      {"unsigned payload", hello, {{"X-Amz-Content-Sha256", "UNSIGNED-PAYLOAD"}}, hello, ""},
      {"checksum header missing",
       hello,
       {{"x-amz-sdk-checksum-algorithm", "CRC32"}},
       "",
       "Could not find expected checksum for algorithm crc32",
       S3ErrorCode::BadDigest,
       true},
      {"unknown algorithm",
       hello,
       {{"x-amz-sdk-checksum-algorithm", "whirlpool"}, {"x-amz-checksum-whirlpool", "abc="}},
       "",
       "Checksum mismatch: expected \"abc=\" != \"\"",
       S3ErrorCode::BadDigest},
      {"chunked by decoded length",
       chunked,
       {{"X-Amz-Decoded-Content-Length", decoded5}},
       hello,
       ""},
      {"content encoding alone is no framing",
       chunked,
       {{"Content-Encoding", "aws-chunked, gzip"}},
       chunked,
       ""},
      {"decoded length larger than the body",
       chunked,
       {{"X-Amz-Decoded-Content-Length", "6"}},
       "",
       "X-Amz-Decoded-Content-Length 6",
       S3ErrorCode::IncompleteBody},
      {"decoded length smaller than the body",
       chunked,
       {{"X-Amz-Decoded-Content-Length", "4"}},
       "",
       "longer than X-Amz-Decoded-Content-Length 4",
       S3ErrorCode::IncompleteBody},
      {"negative decoded length",
       chunked,
       {{"X-Amz-Decoded-Content-Length", "-5"}},
       "",
       "Invalid X-Amz-Decoded-Content-Length",
       S3ErrorCode::InvalidRequest,
       true},
      {"chunked body without final chunk",
       "5\r\nhello\r\n",
       {{"X-Amz-Decoded-Content-Length", decoded5}},
       "",
       "ended inside an AWS chunk header",
       S3ErrorCode::IncompleteBody},
      {"chunked body cut inside data",
       "5\r\nhel",
       {{"Content-Encoding", "aws-chunked"}, {"X-Amz-Decoded-Content-Length", decoded5}},
       "",
       "ended inside an AWS chunk",
       S3ErrorCode::IncompleteBody},
      {"chunk framing of an empty object",
       "0\r\n\r\n",
       {{"Content-Encoding", "aws-chunked"}, {"X-Amz-Decoded-Content-Length", "0"}},
       "",
       ""},
      {"chunked body with a bad header",
       "5x\r\nhello\r\n0\r\n\r\n",
       {{"X-Amz-Decoded-Content-Length", decoded5}},
       "",
       "Unexpected character in AWS chunk header: x",
       S3ErrorCode::InvalidRequest},
      {"signed streaming without the signing key",
       signedChunked(kSigning, {hello}),
       {{"X-Amz-Content-Sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"},
        {"X-Amz-Decoded-Content-Length", decoded5}},
       "",
       "cannot be verified",
       S3ErrorCode::InvalidSecurity,
       true},
      {"unsupported streaming form",
       chunked,
       {{"X-Amz-Content-Sha256", "STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD"}},
       "",
       "Unsupported streaming payload",
       S3ErrorCode::InvalidRequest,
       true},
      {"trailer announced on a plain body",
       hello,
       {{"x-amz-trailer", "x-amz-checksum-crc32"}},
       "",
       "Could not find expected checksum for algorithm crc32",
       S3ErrorCode::BadDigest,
       true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    for (size_t piece : {size_t{1}, size_t{1 << 20}}) {
      auto got = run(row.body, row.headers, piece);
      S3Error err;
      bool ok = got.expected && got.data;
      if (!got.expected) {
        err = got.expected.error();
      } else if (!got.data) {
        err = got.data.error();
      }
      if (row.wantError.empty()) {
        if (!ok) {
          ADD_FAILURE() << err.message;
        } else {
          EXPECT_EQ(*got.data, row.wantData);
          // The ETag follows the bytes the upload receives: the decoded ones, or the raw ones
          // where the framing was left alone.
          EXPECT_EQ(got.etagHex, md5Hex(row.wantData));
        }
        continue;
      }
      if (ok) {
        ADD_FAILURE() << "accepted, wanted " << row.wantError;
        continue;
      }
      // Pins the stage as well as the message: a check that moved from the wrap into the reading,
      // or back, fails here.
      EXPECT_EQ(got.expected.has_value(), !row.wrapFails);
      EXPECT_NE(err.message.find(row.wantError), std::string::npos) << err.message;
      if (row.wantCode) {
        EXPECT_EQ(err.code, *row.wantCode) << err.message;
      }
    }
  }
}

TEST_F(WrapTest, EveryChecksumAlgorithmPassesRightAndFailsWrong) {
  const std::string body = "The quick brown fox jumps over the lazy dog";
  for (std::string algorithm :
       {"md5", "sha1", "sha256", "sha512", "crc32", "crc32c", "crc64nvme"}) {
    SCOPED_TRACE(algorithm);
    std::string right = checksumOf(algorithm, body);
    // A real checksum of a text one byte longer: well formed, so it has to fail on comparison and
    // not on parsing.
    std::string wrong = checksumOf(algorithm, body + ".");
    std::string header = "x-amz-checksum-" + algorithm;
    // The algorithm goes out in capitals here and in lower case below, so both spellings must
    // select the same digest.
    auto good =
        run(body, {{"x-amz-sdk-checksum-algorithm", util::toUpper(algorithm)}, {header, right}});
    if (!good.expected || !good.data) {
      ADD_FAILURE() << "right value refused";
    } else {
      EXPECT_EQ(good.checksum, right);
      EXPECT_TRUE(verifyDigest(good.checksum, right).has_value());
    }
    auto bad = run(body, {{"x-amz-sdk-checksum-algorithm", algorithm}, {header, wrong}});
    // The wrap has to succeed even for the wrong value, since the mismatch shows only after the
    // whole body is hashed.
    if (!bad.expected || bad.data) {
      ADD_FAILURE() << "wrong value accepted";
    } else {
      EXPECT_EQ(bad.data.error().code, S3ErrorCode::BadDigest);
      EXPECT_EQ(bad.data.error().message,
                util::formatText("Checksum mismatch: expected \"%s\" != \"%s\"", wrong, right));
    }
  }
  // The CRC-32 of "hello" as the wire carries it: most significant byte first, base64.
  auto crc = run("hello",
                 {{"x-amz-sdk-checksum-algorithm", "CRC32"}, {"x-amz-checksum-crc32", "NhCmhg=="}});
  // The loop above compares against checksumOf; this literal does not depend on that helper, so a
  // byte order both sides got wrong would show here.
  EXPECT_TRUE(crc.expected && crc.data);
}

TEST_F(WrapTest, AnnouncedMd5SharesTheEtagDigest) {
  auto got = run("hello", {{"x-amz-sdk-checksum-algorithm", "MD5"},
                           {"x-amz-checksum-md5", checksumOf("md5", "hello")}});
  if (!got.expected || !got.data) {
    ADD_FAILURE() << "refused";
    return;
  }
  // run took the ETag digest first and the checksum afterwards, so with one hasher behind both,
  // the first result must not spoil the second.
  EXPECT_EQ(got.checksum, checksumOf("md5", "hello"));
  EXPECT_EQ(got.etagHex, kHelloMd5);
}

// Current SDKs send unsigned chunk headers and the checksum in a trailer.
TEST_F(WrapTest, TakesTheChecksumFromTheTrailer) {
  const std::string crc = checksumOf("crc32", "hello world");
  struct TrailerCase {
    const char* name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    const ChunkSigningInputs* signing;
    std::string wantError;
    std::optional<S3ErrorCode> wantCode;
  };
  // The decoded length counts data only: hello and " world" make 5 + 6 = 11, whatever the framing
  // and the trailer add.
  auto unsignedHeaders = [](std::string decoded) {
    return std::vector<std::pair<std::string, std::string>>{
        {"X-Amz-Content-Sha256", "STREAMING-UNSIGNED-PAYLOAD-TRAILER"},
        {"Content-Encoding", "aws-chunked"},
        {"x-amz-sdk-checksum-algorithm", "CRC32"},
        {"x-amz-trailer", "x-amz-checksum-crc32"},
        {"X-Amz-Decoded-Content-Length", decoded}};
  };
  auto signedHeaders = unsignedHeaders("11");
  // Relies on X-Amz-Content-Sha256 being the first header in the lambda's list; a header put
  // before it would be overwritten instead.
  signedHeaders[0].second = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER";
  std::string signedGood =
      signedChunked(kSigning, {"hello", " world"}, {{"x-amz-checksum-crc32", crc}});
  std::string signedTampered = signedGood;
  // The new checksum no longer fits the data either, yet the row wants SignatureDoesNotMatch: the
  // trailer signature has to be judged before the checksum.
  signedTampered.replace(signedTampered.find(crc), crc.size(), checksumOf("crc32", "x"));

  // A trailer that does not arrive counts as a cut body, IncompleteBody, and one with a wrong
  // value as BadDigest. The x-amz-trailer header is enough to choose the algorithm, as the second
  // row has no x-amz-sdk-checksum-algorithm. Without a key, a signed trailer is refused instead of
  // being taken unverified.
  std::vector<TrailerCase> cases = {
      {"unsigned trailer",
       unsignedChunked({"hello", " world"}, "x-amz-checksum-crc32:" + crc + "\r\n"),
       unsignedHeaders("11"), nullptr, "", std::nullopt},
      {"trailer named only by x-amz-trailer",
       unsignedChunked({"hello", " world"}, "x-amz-checksum-crc32:" + crc + "\r\n"),
       {{"Content-Encoding", "aws-chunked"},
        {"x-amz-trailer", "x-amz-checksum-crc32"},
        {"X-Amz-Decoded-Content-Length", "11"}},
       nullptr,
       "",
       std::nullopt},
      {"unsigned trailer, wrong checksum",
       unsignedChunked({"hello", " world"},
                       "x-amz-checksum-crc32:" + checksumOf("crc32", "x") + "\r\n"),
       unsignedHeaders("11"), nullptr, "Checksum mismatch", S3ErrorCode::BadDigest},
      {"unsigned trailer missing", unsignedChunked({"hello", " world"}), unsignedHeaders("11"),
       nullptr, "Missing trailing checksum x-amz-checksum-crc32", S3ErrorCode::IncompleteBody},
      {"trailer of an empty object",
       unsignedChunked({}, "x-amz-checksum-crc32:" + checksumOf("crc32", "") + "\r\n"),
       unsignedHeaders("0"), nullptr, "", std::nullopt},
      {"signed trailer", signedGood, signedHeaders, &kSigning, "", std::nullopt},
      {"signed trailer, changed checksum", signedTampered, signedHeaders, &kSigning,
       "trailer signature", S3ErrorCode::SignatureDoesNotMatch},
      {"signed trailer without signing key", signedGood, signedHeaders, nullptr,
       "cannot be verified", S3ErrorCode::InvalidSecurity},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    for (size_t piece : {size_t{1}, size_t{1 << 20}}) {
      auto got = run(row.body, row.headers, piece, "", row.signing);
      bool ok = got.expected && got.data;
      if (row.wantError.empty()) {
        if (!ok) {
          ADD_FAILURE() << (got.expected ? got.data.error().message : got.expected.error().message);
          continue;
        }
        // The upload sees the trailer's value exactly as a header-announced one.
        EXPECT_EQ(got.expectedSum, got.checksum);
        EXPECT_TRUE(verifyDigest(got.checksum, got.expectedSum).has_value());
        continue;
      }
      if (ok) {
        ADD_FAILURE() << "accepted";
        continue;
      }
      const S3Error& err = got.expected ? got.data.error() : got.expected.error();
      EXPECT_NE(err.message.find(row.wantError), std::string::npos) << err.message;
      EXPECT_EQ(err.code, row.wantCode);
    }
  }
}

TEST_F(WrapTest, VerifiesSignedStreamingBodies) {
  std::string body = signedChunked(kSigning, {"hello", " world"});
  std::vector<std::pair<std::string, std::string>> headers = {
      {"X-Amz-Content-Sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"},
      {"Content-Encoding", "aws-chunked"},
      {"X-Amz-Decoded-Content-Length", "11"}};
  auto good = run(body, headers, 1, "", &kSigning);
  if (!good.expected || !good.data) {
    ADD_FAILURE() << "refused";
  } else {
    EXPECT_EQ(*good.data, "hello world");
  }
  std::string tampered = body;
  // The length stays the same, so the chunk still parses and only the signature can reveal the
  // change.
  tampered[tampered.find("world")] = 'W';
  auto bad = run(tampered, headers, 1 << 20, "", &kSigning);
  if (!bad.expected || bad.data) {
    ADD_FAILURE() << "tampered body accepted";
  } else {
    EXPECT_EQ(bad.data.error().code, S3ErrorCode::SignatureDoesNotMatch);
  }
}

// The upload copies exactly the expected number of bytes and may never read again: the
// read that delivers the last byte must already carry a failure.
TEST_F(WrapTest, TheLastReadCarriesTheFailure) {
  struct StopCase {
    const char* name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  std::vector<StopCase> cases = {
      {"Content-MD5 differs", "hello", {{"Content-MD5", std::string(32, '0')}}},
      {"checksum differs",
       "hello",
       {{"x-amz-sdk-checksum-algorithm", "CRC32"}, {"x-amz-checksum-crc32", "AAAAAA=="}}},
      {"trailer checksum differs",
       unsignedChunked({"hello"}, "x-amz-checksum-crc32:AAAAAA==\r\n"),
       {{"Content-Encoding", "aws-chunked"},
        {"x-amz-trailer", "x-amz-checksum-crc32"},
        {"X-Amz-Decoded-Content-Length", "5"}}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    PieceReader raw(row.body, 1 << 20);
    Request request;
    for (const auto& [name, value] : row.headers) {
      request.headers.add(name, value);
    }
    request.body = &raw;
    request.contentLength = static_cast<int64_t>(row.body.size());
    HashingInputStream stream;
    auto expected =
        wrapS3InputStream(*larder_, account_, request, request.contentLength, "", stream);
    // 5 is the decoded length in all three rows, though the raw trailer body is longer and its
    // full size is what contentLength holds.
    if (!expected || *expected != 5) {
      ADD_FAILURE() << "wrap";
      continue;
    }
    std::vector<char> buf(5);
    // Just one read, of exactly the 5 bytes expected. In the trailer row the stream has to go on
    // through the final chunk and the trailer before it returns, or a caller that stops here would
    // miss the mismatch. run would not show this, since it reads until zero.
    auto got = stream.read(buf);
    EXPECT_FALSE(got.has_value());
    EXPECT_FALSE(stream.finish().has_value());
  }
}

TEST(ChecksumHelpersTest, VerifyDigest) {
  // An empty expected value means nothing was declared, so whatever was computed passes.
  EXPECT_TRUE(verifyDigest("abc", "").has_value());
  EXPECT_TRUE(verifyDigest("abc", "abc").has_value());
  auto err = verifyDigest("abc", "abd");
  if (err) {
    ADD_FAILURE() << "mismatch passed";
  } else {
    EXPECT_EQ(err.error().message, "Checksum mismatch: expected \"abd\" != \"abc\"");
    EXPECT_EQ(err.error().code, S3ErrorCode::BadDigest);
  }
}

TEST(ChecksumHelpersTest, GetContentMd5Hex) {
  util::Bytes sixteen(16);
  for (size_t i = 0; i < sixteen.size(); ++i) {
    // The bytes 0xf0 to 0xff make the two base64 alphabets differ: f3 f4 f5 split into the 6-bit
    // values 60, 63, 19 and 53, where 63 is '/' or '_', and f9 begins with 62, '+' or '-'. Sixteen
    // bytes is the size of an MD5.
    sixteen[i] = static_cast<uint8_t>(0xf0 + i);
  }
  struct Row {
    const char* name;
    std::string header;
    std::string want;
  };
  // Hex passes unchanged, capitals included, while base64 must decode to 16 bytes; "short" gives 5
  // and yields an empty result, just as an absent header does.
  std::vector<Row> rows = {
      {"absent", "", ""},
      {"hex kept as sent", "5D41402ABC4B2A76B9719D911017C592", "5D41402ABC4B2A76B9719D911017C592"},
      {"standard base64", util::encodeBase64(sixteen), util::encodeHex(sixteen)},
      {"url-safe base64", util::encodeBase64Url(sixteen), util::encodeHex(sixteen)},
      {"base64 of fewer bytes", util::encodeBase64(std::string_view("short")), ""},
      {"not base64", "!!!", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Request request;
    if (!row.header.empty()) {
      request.headers.add("Content-MD5", row.header);
    }
    EXPECT_EQ(getContentMd5Hex(request), row.want);
  }
}

TEST(ChecksumHelpersTest, GetExpectedChecksums) {
  // Three of the nine properties count. Keys match in either spelling, ChecksumCRC32 or
  // checksum-sha256, and become lower-case algorithm names. ChecksumAlgorithm names crc32c without
  // a value, so that entry is empty; the number 5, the empty string and names such as ChecksumType
  // yield nothing.
  auto props = util::Json::parse(R"({
    "ChecksumCRC32": "abc=",
    "checksum-sha256": "def=",
    "ChecksumAlgorithm": "CRC32C",
    "ChecksumType": "FULL_OBJECT",
    "checksumTypeX": "ignored",
    "Checksum1": "",
    "Checksums": "x",
    "etag": "0123456789abcdef",
    "ChecksumSHA1": 5
  })");
  std::map<std::string, std::string> want = {{"crc32", "abc="}, {"sha256", "def="}, {"crc32c", ""}};
  EXPECT_EQ(getExpectedChecksums(props), want);
  // An algorithm named again keeps the value it already has.
  auto named = util::Json::parse(R"({"ChecksumAlgorithm": "crc32", "ChecksumCRC32": "abc="})");
  EXPECT_EQ(getExpectedChecksums(named), (std::map<std::string, std::string>{{"crc32", "abc="}}));
}

TEST(ChecksumHelpersTest, MakeHashingInputStreamDigestsForTheClient) {
  PieceReader raw("hello", 2);
  HashingInputStream stream;
  makeHashingInputStream(raw, "crc32", stream);
  std::vector<char> buf(16);
  std::string data;
  for (int i = 0; i < 100; ++i) {
    auto got = stream.read(buf);
    if (!got || *got == 0) {
      EXPECT_TRUE(got.has_value());
      break;
    }
    data.append(buf.data(), *got);
  }
  EXPECT_EQ(data, "hello");
  EXPECT_EQ(calculateInputStreamHash(stream), "NhCmhg==");
  // No ETag digest is set up on this path, only the named algorithm, so code that reads etagHasher
  // has to allow for null.
  EXPECT_EQ(stream.etagHasher.hasher, nullptr);
}

}  // namespace
}  // namespace hollin::s3
