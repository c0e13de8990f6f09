// Request bodies the operations parse: DeleteObjects, CompleteMultipartUpload (against an open
// upload with three small parts) and PutBucketCors documents, served through the router as a
// real account and read in pieces of varying size. A bucket of its own keeps the other
// targets' objects out of reach.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "input_helpers.h"
#include "support/fuzz_store.h"

using namespace hollin;

namespace {

testing::Served serve(const std::string& method, const std::string& target, std::string_view body,
                      std::vector<size_t> pieces = {}) {
  fuzz::HeadText head;
  head.method = method;
  head.target = target;
  s3::Request request;
  if (!fuzz::makeRequest(head, request)) {
    std::abort();
  }
  request.contentLength = static_cast<int64_t>(body.size());
  testing::FuzzStore& store = testing::fuzzStore(fuzz::scratchFolder());
  return testing::serveAs(store, store.account, request, body, std::move(pieces));
}

void mustSucceed(const testing::Served& served, const char* what) {
  if (served.status != 200) {
    std::fprintf(stderr, "%s answered %d: %s\n", what, served.status, served.body.c_str());
    std::abort();
  }
}

// An open upload of "mp" with parts 1 to 3; a new one once a completion used it up.
const std::string& openUpload(bool renew) {
  static std::string uploadId;
  if (uploadId.empty() || renew) {
    static bool bucketMade = false;
    if (!bucketMade) {
      mustSucceed(serve("PUT", "/scratch", ""), "CreateBucket");
      bucketMade = true;
    }
    const testing::Served created = serve("POST", "/scratch/mp?uploads", "");
    mustSucceed(created, "CreateMultipartUpload");
    const size_t start = created.body.find("<UploadId>");
    const size_t end = created.body.find("</UploadId>");
    if (start == std::string::npos || end == std::string::npos) {
      std::abort();
    }
    uploadId = created.body.substr(start + 10, end - start - 10);
    const char* const parts[] = {"part-one", "part-two", "part-three"};
    for (int n = 1; n <= 3; ++n) {
      mustSucceed(
          serve("PUT", "/scratch/mp?partNumber=" + std::to_string(n) + "&uploadId=" + uploadId,
                parts[n - 1]),
          "UploadPart");
    }
  }
  return uploadId;
}

void checkAnswer(const testing::Served& served, const char* what) {
  // Every body fault is the client's: a 5xx means the parser let something through.
  if (served.status >= 500) {
    std::fprintf(stderr, "%s body answered %d: %s\n", what, served.status, served.body.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t mode = in.byte();
  std::vector<size_t> pieces = fuzz::takePieces(in, 3);
  const std::string_view body = in.rest();
  switch (mode % 3) {
    case 0:
      openUpload(false);
      checkAnswer(serve("POST", "/scratch?delete", body, pieces), "DeleteObjects");
      break;
    case 1: {
      const testing::Served served =
          serve("POST", "/scratch/mp?uploadId=" + openUpload(false), body, pieces);
      checkAnswer(served, "CompleteMultipartUpload");
      if (served.status == 200) {
        openUpload(true);
      }
      break;
    }
    default:
      openUpload(false);
      checkAnswer(serve("PUT", "/scratch?cors", body, pieces), "PutBucketCors");
      break;
  }
  return 0;
}
