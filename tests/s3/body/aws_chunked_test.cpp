/*
 * Tests the decoder that strips AWS chunk framing from an upload body and, when given signing
 * inputs, verifies the chunk and trailer signatures. Apart from the test of repeated failures, the
 * tests go through decodeAll, which pulls a raw in-memory body through the decoder into a buffer
 * until it gets zero or an error. The sizes of the raw pieces and of the buffer vary separately,
 * because the result must depend on the bytes alone. Decoder and reader both keep state between
 * reads, so each decoding starts with a fresh pair.
 */
#include "s3/body/aws_chunked.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/aws_chunked_bodies.h"
#include "support/string_reader.h"
#include "util/digest.h"
#include "util/format.h"
#include "util/hex.h"

namespace hollin::s3 {
namespace {

// Hands out the text in pieces of at most `piece` bytes, like a network that splits it.
using PieceReader = testing::StringReader;
using testing::signedChunked;
using testing::unsignedChunked;

// The decoded body, or the error; bounded, so a decoder that never ends fails the test.
S3Result<std::string> decodeAll(AwsDechunker& dechunker, util::Reader& raw, size_t bufSize) {
  std::string out;
  std::vector<char> buf(bufSize);
  for (int i = 0; i < 1'000'000; ++i) {
    auto got = readFromChunkedStream(dechunker, raw, buf);
    if (!got) {
      // Bytes gathered so far are dropped when a later read fails, so a caller sees either the
      // whole decoded body or the error.
      return std::unexpected(got.error());
    }
    if (*got == 0) {
      return out;
    }
    out.append(buf.data(), *got);
  }
  return s3Fail(S3ErrorCode::InternalError, "decoder did not end");
}

// Runs one body through a fresh decoder and reader. Without signing inputs, signatures are still
// parsed and must be well formed, but their value is not checked: the table below accepts 64 times
// 'f' and refuses 64 times 'g'.
S3Result<std::string> decode(const std::string& body, size_t piece, size_t bufSize,
                             std::optional<ChunkSigningInputs> signing = std::nullopt) {
  AwsDechunker dechunker(std::move(signing));
  PieceReader raw(body, piece);
  return decodeAll(dechunker, raw, bufSize);
}

// Has the length and digits of a hex SHA-256 value, so it passes the parser, but it signs nothing;
// bodies that carry it are expected to decode only without signing inputs.
const std::string kSig(64, 'f');

// Gives equal values on every call, so a body signed with one call's result verifies with
// another's. The last member is the seed that the first chunk's signature chains from.
ChunkSigningInputs testSigning() {
  return {std::string(32, 'k'), "20240506T070809Z", "20240506/ap-southeast-4/s3/aws4_request",
          std::string(64, '0')};
}

struct DecodeCase {
  const char* name;
  std::string body;
  std::string want;                                    // decoded data when wantError is empty
  std::string wantError;                               // part of the error message
  std::optional<S3ErrorCode> wantCode = std::nullopt;  // none: any
};

// A body may stop right after the line of the final chunk, without the closing blank line, and
// still counts as complete; once a trailer line has begun, the end of input is IncompleteBody.
// Malformed bytes give InvalidRequest in the rows that name a code, which keeps a cut upload apart
// from a wrongly framed one.
TEST(AwsChunkedTest, DecodesTheTextsEdgeCases) {
  // 1024 is 0x400, the size line of its row; a parser that read the size as decimal would take 400
  // bytes and then miss the line break.
  std::string big(1024, 'x');
  // The digit limits differ by position: the first header takes 17 digits and fails at 18, a later
  // one takes 15 and fails at 16. That fits one limit of 17 bytes which, in later headers, also
  // counts the CRLF closing the previous data, 2 + 15. As for values, 8000000000000000 is 2^63,
  // one more than int64_t holds, while 7fffffffffffffff is the largest that fits, so that row
  // fails only because the body stops after 3 bytes.
  std::vector<DecodeCase> cases = {
      {"signed header form",
       "5;chunk-signature=" + kSig + "\r\nhello\r\n0;chunk-signature=" + kSig + "\r\n\r\n", "hello",
       ""},
      {"size in hex",
       "400;chunk-signature=" + kSig + "\r\n" + big + "\r\n0;chunk-signature=" + kSig + "\r\n\r\n",
       big, ""},
      {"hex letters in either case",
       "a;chunk-signature=" + kSig + "\r\n0123456789\r\nA;chunk-signature=" + kSig +
           "\r\nabcdefghij\r\n0;chunk-signature=" + kSig + "\r\n\r\n",
       "0123456789abcdefghij", ""},
      {"header without signature", unsignedChunked({"hello", " world"}), "hello world", ""},
      {"ends right after the final chunk header", "5\r\nhello\r\n0\r\n", "hello", ""},
      {"empty body", "0\r\n\r\n", "", ""},
      {"17 digits with leading zeros", "00000000000000005\r\nhello\r\n0\r\n\r\n", "hello", ""},
      {"15 digits in a later chunk", "1\r\na\r\n000000000000001\r\nb\r\n0\r\n\r\n", "ab", ""},
      {"separator first", ";chunk-signature=" + kSig + "\r\nhello", "",
       "Unexpected character in AWS chunk header: ;", S3ErrorCode::InvalidRequest},
      {"no size in a later chunk", "1\r\na\r\n;chunk-signature=" + kSig + "\r\n\r\n", "",
       "Unexpected character in AWS chunk header: ;", S3ErrorCode::InvalidRequest},
      {"not a hex digit", "5x\r\nhello", "", "Unexpected character in AWS chunk header: x",
       S3ErrorCode::InvalidRequest},
      {"18 digits", "000000000000000005\r\nhello", "",
       "Could not find chunk size separator in AWS chunk header", S3ErrorCode::InvalidRequest},
      {"16 digits in a later chunk", "1\r\na\r\n0000000000000001\r\nb\r\n0\r\n\r\n", "",
       "Could not find chunk size separator", S3ErrorCode::InvalidRequest},
      {"size that overflows", "8000000000000000\r\n", "", "Chunk size too large",
       S3ErrorCode::InvalidRequest},
      {"largest size, body ends", "7fffffffffffffff\r\nabc", "", "ended inside an AWS chunk",
       S3ErrorCode::IncompleteBody},
      {"data longer than its size", "5\r\nhelloX\r\n0\r\n\r\n", "", "Missing line break",
       S3ErrorCode::InvalidRequest},
      {"bare line feed", "5\r\nhello\r\n0\n\r\n", "", "Unexpected character", std::nullopt},
      {"malformed signature part", "5;chunk-signaturX=" + kSig + "\r\nhello\r\n0\r\n\r\n", "",
       "Malformed chunk signature", S3ErrorCode::InvalidRequest},
      {"signature not hex", "5;chunk-signature=" + std::string(64, 'g') + "\r\nhello", "",
       "Malformed chunk signature", S3ErrorCode::InvalidRequest},
      {"ends inside a header", "5;chunk-sig", "", "ended inside an AWS chunk header",
       S3ErrorCode::IncompleteBody},
      {"ends inside data", "5\r\nhel", "", "ended inside an AWS chunk after 3 of 5",
       S3ErrorCode::IncompleteBody},
      {"ends before the final chunk", "5\r\nhello\r\n", "", "ended inside an AWS chunk header",
       S3ErrorCode::IncompleteBody},
      {"empty raw body", "", "", "ended inside an AWS chunk header", S3ErrorCode::IncompleteBody},
      {"ends inside the trailer", "0\r\nx-amz-checksum-crc32:AAAA", "",
       "ended inside the AWS chunked trailer", S3ErrorCode::IncompleteBody},
      {"trailer line without colon", "0\r\nnonsense\r\n\r\n", "", "Malformed line",
       S3ErrorCode::InvalidRequest},
      {"trailer line without carriage return", "0\r\na:b\n\r\n", "", "Malformed line",
       S3ErrorCode::InvalidRequest},
      {"trailer too long", "0\r\nx:" + std::string(kMaxTrailerBytes, 'a') + "\r\n\r\n", "",
       "trailer too long", S3ErrorCode::InvalidRequest},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // One byte at a time splits headers, CRLFs and signatures across raw reads, so the parser has
    // to keep its place between them.
    for (size_t piece : {size_t{1}, size_t{4096}}) {
      for (size_t bufSize : {size_t{1}, size_t{7}, size_t{65536}}) {
        auto got = decode(row.body, piece, bufSize);
        if (row.wantError.empty()) {
          if (!got) {
            ADD_FAILURE() << got.error().message;
          } else {
            EXPECT_EQ(*got, row.want);
          }
        } else if (got) {
          ADD_FAILURE() << "decoded " << got->size() << " bytes, wanted " << row.wantError;
        } else {
          EXPECT_NE(got.error().message.find(row.wantError), std::string::npos)
              << got.error().message;
          if (row.wantCode) {
            EXPECT_EQ(got.error().code, *row.wantCode);
          }
        }
      }
    }
  }
}

TEST(AwsChunkedTest, NeverReadsPastTheFraming) {
  // Stands for whatever follows on the same connection: bytes the decoder took from it would be
  // lost to the next reader.
  const std::string after = "NEXT REQUEST";
  for (const std::string& body :
       {unsignedChunked({"hello"}), unsignedChunked({"hello"}, "x-amz-checksum-crc32:NhCmhg==\r\n"),
        signedChunked(testSigning(), {"hello", "world"})}) {
    // With 1 << 20 the reader can give framing and following bytes in one call, so the decoder
    // itself must ask for no more than the framing still needs.
    for (size_t piece : {size_t{1}, size_t{1 << 20}}) {
      AwsDechunker dechunker;
      PieceReader raw(body + after, piece);
      auto got = decodeAll(dechunker, raw, 1 << 16);
      if (!got) {
        ADD_FAILURE() << got.error().message;
        continue;
      }
      EXPECT_EQ(raw.consumed(), body.size());
      EXPECT_TRUE(dechunker.ended());
    }
  }
}

TEST(AwsChunkedTest, FailuresStay) {
  AwsDechunker dechunker;
  // The input goes on after the bad 'x', so a decoder that forgot its failure could resume in the
  // middle of the body and deliver data or report something else.
  PieceReader raw("5x\r\nhello\r\n0\r\n\r\n", 64);
  std::vector<char> buf(64);
  auto first = dechunker.read(raw, buf);
  auto second = dechunker.read(raw, buf);
  if (first || second) {
    ADD_FAILURE() << "expected both reads to fail";
  } else {
    EXPECT_EQ(first.error().message, second.error().message);
  }
}

TEST(AwsChunkedTest, ReadsTrailerLines) {
  auto body = unsignedChunked({"hello"}, "x-amz-checksum-crc32:NhCmhg==\r\nx-other:1\r\n");
  AwsDechunker dechunker;
  PieceReader raw(body, 1);
  auto got = decodeAll(dechunker, raw, 3);
  if (!got) {
    ADD_FAILURE() << got.error().message;
  } else {
    EXPECT_EQ(*got, "hello");
    // The line was sent in lower case, so the lookup has to ignore case, as HTTP header names do.
    EXPECT_EQ(dechunker.trailer("X-Amz-Checksum-CRC32"), "NhCmhg==");
    EXPECT_EQ(dechunker.trailers().size(), 2u);
    EXPECT_EQ(dechunker.totalChunkBytesRead(), 5);
  }
}

// The worked example of AWS's streaming upload documentation: its chunk signatures chain from
// the seed signature with this signing key.
TEST(AwsChunkedTest, VerifiesThePublishedSignatureChain) {
  auto key = util::decodeHex("dbb893acc010964918f1fd433add87c70e8b0db6be30c1fbeafefa5ec6ba8378");
  if (!key) {
    ADD_FAILURE() << "bad key hex";
    return;
  }
  ChunkSigningInputs in{std::string(key->begin(), key->end()), "20130524T000000Z",
                        "20130524/us-east-1/s3/aws4_request",
                        "4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9"};
  std::string first(65536, 'a');
  std::string second(1024, 'a');
  std::string body =
      "10000;chunk-signature=ad80c730a21e5b8d04586a2213dd63b9a0e99e0e2307b0ade35a65485a288648\r\n" +
      first +
      "\r\n400;chunk-signature="
      "0055627c9e194cb4542bae2aa5492e3c1575bbb81b612b7d234b86a503ef5497\r\n" +
      second +
      "\r\n0;chunk-signature="
      "b6c6ea8a5354eaf15b3cb7646744f4275b71ea724fed81ceb9323e279d449df9\r\n\r\n";
  // An 8192-byte buffer needs at least eight reads for the first chunk of 65536 bytes, so its
  // digest has to build up over reads before the signature can be compared.
  auto got = decode(body, 1 << 20, 8192, in);
  if (!got) {
    ADD_FAILURE() << got.error().message;
  } else {
    EXPECT_EQ(*got, first + second);
  }
  // The same chain with another seed must not verify.
  in.seedSignature[0] = '5';
  EXPECT_FALSE(decode(body, 1 << 20, 8192, in).has_value());
}

// Every row with wantOk false must fail with SignatureDoesNotMatch, so an edit has to leave the
// framing readable.
struct SignedCase {
  const char* name;
  std::string body;
  bool wantOk;
};

TEST(AwsChunkedTest, RefusesTamperedSignedBodies) {
  auto in = testSigning();
  std::vector<TrailerLine> trailer = {{"x-amz-checksum-crc32", "NhCmhg=="}};
  std::string good = signedChunked(in, {"hello", "world"});
  std::string goodTrailer = signedChunked(in, {"hello"}, trailer);

  std::string dataTampered = good;
  dataTampered[good.find("hello")] = 'j';
  std::string signatureTampered = good;
  size_t sigAt = good.find("chunk-signature=") + 16;
  // The offset 16 is the length of "chunk-signature=". Swapping 0 and 1 always changes the digit
  // and keeps it hex, so the value reaches verification instead of failing as malformed.
  signatureTampered[sigAt] = signatureTampered[sigAt] == '0' ? '1' : '0';
  std::string finalTampered = good;
  size_t lastSig = good.rfind("chunk-signature=") + 16;
  finalTampered[lastSig] = finalTampered[lastSig] == '0' ? '1' : '0';
  std::string trailerTampered = goodTrailer;
  trailerTampered.replace(trailerTampered.find("NhCmhg=="), 8, "AAAAAA==");
  std::string trailerSigTampered = goodTrailer;
  size_t trailerSigAt = goodTrailer.find("x-amz-trailer-signature:") + 24;
  trailerSigTampered[trailerSigAt] = trailerSigTampered[trailerSigAt] == '0' ? '1' : '0';
  std::string trailerUnsigned = goodTrailer;
  // 24 for the name with its colon, 64 hex digits and 2 for the CRLF: the whole line goes, 90
  // bytes.
  trailerUnsigned.erase(trailerUnsigned.find("x-amz-trailer-signature:"), 24 + 64 + 2);
  std::string chunksSwapped = signedChunked(in, {"world", "hello"});
  std::string headerStripped = good;
  // Turns the first header into the plain form "5", CRLF kept, which is valid without signing
  // inputs but must be refused with them.
  headerStripped.replace(0, good.find("\r\n"), "5");

  std::vector<SignedCase> cases = {
      {"intact", good, true},
      {"intact with trailer", goodTrailer, true},
      {"chunk data changed", dataTampered, false},
      {"chunk signature changed", signatureTampered, false},
      {"final chunk signature changed", finalTampered, false},
      {"trailer value changed", trailerTampered, false},
      {"trailer signature changed", trailerSigTampered, false},
      {"trailer without signature", trailerUnsigned, false},
      {"signature removed from a header", headerStripped, false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    for (size_t piece : {size_t{1}, size_t{4096}}) {
      auto got = decode(row.body, piece, 5, in);
      EXPECT_EQ(got.has_value(), row.wantOk) << (got ? *got : got.error().message);
      if (!got) {
        EXPECT_EQ(got.error().code, S3ErrorCode::SignatureDoesNotMatch) << got.error().message;
      }
    }
  }
  // The chunks reordered carry signatures of their own order, under another seed they fail.
  auto other = in;
  other.seedSignature = std::string(64, '1');
  EXPECT_FALSE(decode(chunksSwapped, 4096, 4096, other).has_value());
  EXPECT_TRUE(decode(chunksSwapped, 4096, 4096, in).has_value());
}

// Random and mutated bodies: the decoder never crashes (ASan watches), never delivers more
// than the body holds, and reaches the same result whether the body arrives whole or one
// byte at a time.
TEST(AwsChunkedTest, SurvivesRandomBodies) {
  std::mt19937 rng(20240506);
  auto in = testSigning();
  std::vector<std::string> seeds = {
      unsignedChunked({"hello", std::string(300, 'z')}),
      unsignedChunked({"abc"}, "x-amz-checksum-crc32:NhCmhg==\r\n"),
      signedChunked(in, {"hello", "world!"}),
      signedChunked(in, {"hello"}, {{"x-amz-checksum-sha256", "abc="}}),
      "5;chunk-signature=" + kSig + "\r\nhello\r\n0;chunk-signature=" + kSig + "\r\n\r\n",
  };
  const std::string alphabet = "0123456789abcdefABCDEF;\r\n:-=xz";
  for (int round = 0; round < 2000; ++round) {
    std::string body;
    int kind = static_cast<int>(rng() % 4);
    if (kind == 0) {
      size_t len = rng() % 200;
      for (size_t i = 0; i < len; ++i) {
        body.push_back(rng() % 2 ? static_cast<char>(rng() % 256)
                                 : alphabet[rng() % alphabet.size()]);
      }
    } else {
      body = seeds[rng() % seeds.size()];
      int edits = 1 + static_cast<int>(rng() % 4);
      // A truncation at 0 empties the body, and rng() % 0 would be undefined, hence the check
      // before each further edit.
      for (int e = 0; e < edits && !body.empty(); ++e) {
        size_t at = rng() % body.size();
        switch (rng() % 4) {
          case 0:
            body[at] = alphabet[rng() % alphabet.size()];
            break;
          case 1:
            body[at] = static_cast<char>(rng() % 256);
            break;
          case 2:
            body.insert(at, 1, alphabet[rng() % alphabet.size()]);
            break;
          default:
            body.resize(at);
            break;
        }
      }
    }
    bool withSigning = rng() % 2 == 0;
    auto signing = withSigning ? std::optional<ChunkSigningInputs>(in) : std::nullopt;
    SCOPED_TRACE(util::formatText("round %d: %q", round, body));

    // An edit may happen to leave the body valid, so no outcome is predicted; the two decodings
    // are only held against each other.
    AwsDechunker whole(signing);
    PieceReader wholeRaw(body, 1 << 20);
    auto a = decodeAll(whole, wholeRaw, 4096);
    AwsDechunker bytewise(signing);
    PieceReader bytewiseRaw(body, 1);
    auto b = decodeAll(bytewise, bytewiseRaw, 1 + rng() % 9);

    if (a.has_value() != b.has_value()) {
      ADD_FAILURE() << "whole and bytewise decoding disagree";
      continue;
    }
    if (a) {
      EXPECT_EQ(*a, *b);
      EXPECT_EQ(wholeRaw.consumed(), bytewiseRaw.consumed());
      EXPECT_LE(a->size(), body.size());
      EXPECT_EQ(static_cast<int64_t>(a->size()), whole.totalChunkBytesRead());
    } else {
      // Messages can carry details such as the bytes received so far, so these must be counted
      // from the body and not per read.
      EXPECT_EQ(a.error().message, b.error().message);
    }
  }
}

}  // namespace
}  // namespace hollin::s3
