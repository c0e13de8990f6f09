// The aws-chunked decoder: signed (chain checked against a fixed key), unsigned and trailer
// forms, with the raw body handed out in pieces of varying size and read into buffers of
// varying size.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "input_helpers.h"
#include "s3/body/aws_chunked.h"
#include "util/hex.h"

using namespace hollin;

namespace {

// The signing inputs the seed corpus was made with (see corpus/README).
s3::ChunkSigningInputs signingInputs() {
  s3::ChunkSigningInputs in;
  auto key = util::decodeHex("2b1d3c7e1b0e9ef4c83dbf5d8a5c4a3b0f0e5d6c7b8a99887766554433221100");
  in.signingKey = std::string(key->begin(), key->end());
  in.timestamp = "20240506T070809Z";
  in.scope = "20240506/ap-southeast-4/s3/aws4_request";
  in.seedSignature = "4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9";
  return in;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t mode = in.byte();
  std::vector<size_t> pieces = fuzz::takePieces(in, 3);
  const size_t readSize = size_t{in.byte()} + 1;
  const std::string_view body = in.rest();

  std::optional<s3::ChunkSigningInputs> signing;
  if (mode & 1) {
    signing = signingInputs();
  }
  s3::AwsDechunker dechunker(signing);
  fuzz::PieceReader raw(body, pieces);
  std::vector<char> buf(readSize);
  size_t total = 0;
  bool ended = false;
  for (int reads = 0; reads < 100000; ++reads) {
    auto got = s3::readFromChunkedStream(dechunker, raw, buf);
    if (!got) {
      // A failure stays: the next read answers the same.
      auto again = s3::readFromChunkedStream(dechunker, raw, buf);
      if (again || again.error().code != got.error().code) {
        std::fprintf(stderr, "a failed decoder read again without the same failure\n");
        std::abort();
      }
      break;
    }
    if (*got > buf.size()) {
      std::fprintf(stderr, "read reported more bytes than the buffer holds\n");
      std::abort();
    }
    total += *got;
    if (*got == 0) {
      ended = true;
      break;
    }
  }
  // A failed read may have taken chunk bytes it does not hand out; a whole body hands out
  // every one.
  if (total > body.size() ||
      (ended && static_cast<int64_t>(total) != dechunker.totalChunkBytesRead())) {
    std::fprintf(stderr, "decoded byte count does not add up\n");
    std::abort();
  }
  for (const auto& line : dechunker.trailers()) {
    dechunker.trailer(line.name);
  }
  return 0;
}
