// Browser form uploads. One mode feeds the bytes to the multipart/form-data reader alone,
// read in pieces of varying size, and checks that no part's content holds a delimiter. The
// other posts a whole form through the router's entry: the first line is the Content-Type,
// the second the policy document as JSON, the rest the body, in which "@POLICY@" becomes the
// base64 policy and "@SIGNATURE@" / "@SIGNATURE-V2@" its signature with the fuzz store's
// key, so the fields, the policy's conditions and the file part are checked together.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "input_helpers.h"
#include "s3/auth/signature.h"
#include "s3/body/form_data.h"
#include "support/fuzz_store.h"
#include "util/base64.h"
#include "util/strings.h"

using namespace hollin;

namespace {

constexpr size_t kMaxParts = 64;

void readParts(std::string_view contentType, std::string_view body, std::vector<size_t> pieces) {
  const std::string boundary = s3::formDataBoundary(contentType).value_or("b");
  const std::string delimiter = "\r\n--" + boundary;
  fuzz::PieceReader source(body, pieces);
  s3::FormDataReader reader(source, boundary);
  for (size_t n = 0; n < kMaxParts; ++n) {
    auto part = reader.nextPart();
    if (!part || !*part) {
      return;
    }
    std::string content;
    if (n % 2 == 1) {
      auto all = reader.readAll(4096);
      if (!all) {
        continue;
      }
      content = std::move(*all);
    } else {
      std::vector<char> buf(pieces[n % pieces.size()]);
      while (true) {
        auto got = reader.read(buf);
        if (!got || *got == 0) {
          break;
        }
        if (*got > buf.size()) {
          std::abort();
        }
        content.append(buf.data(), *got);
      }
    }
    if (content.size() > body.size() || content.find(delimiter) != std::string::npos) {
      std::fprintf(stderr, "part %zu content crosses its delimiter\n", n);
      std::abort();
    }
  }
}

void postForm(std::string_view contentType, std::string_view policyJson, std::string_view body,
              std::vector<size_t> pieces) {
  static bool bucketMade = false;
  testing::FuzzStore& store = testing::fuzzStore(fuzz::scratchFolder());
  if (!bucketMade) {
    s3::Request create;
    fuzz::HeadText head{"PUT", "/forms", {}, {}};
    if (!fuzz::makeRequest(head, create) ||
        testing::serveAs(store, store.account, create, "").status != 200) {
      std::abort();
    }
    bucketMade = true;
  }
  const std::string policy = util::encodeBase64(policyJson);
  const std::string v4 =
      s3::deriveS3Signature(testing::kFuzzSecret, policy,
                            {std::string(testing::kFuzzAccess), "20240506",
                             std::string(s3::kSigningRegion), "s3", "aws4_request"});
  const std::string v2 = s3::deriveS3Signature(testing::kFuzzSecret, policy, {});
  std::string text(body);
  text = util::replaceAll(text, "@POLICY@", policy);
  text = util::replaceAll(text, "@SIGNATURE-V2@", v2);
  text = util::replaceAll(text, "@SIGNATURE@", v4);

  fuzz::HeadText head;
  head.method = "POST";
  head.target = "/forms";
  head.headers = {{"Host", "127.0.0.1:9000"}, {"Content-Type", std::string(contentType)}};
  s3::Request request;
  if (!fuzz::makeRequest(head, request)) {
    std::abort();
  }
  request.contentLength = static_cast<int64_t>(text.size());
  const testing::Served served =
      testing::serveUnauthenticated(store, request, text, std::move(pieces));
  // Every fault of a form is the client's: a 5xx means the parser let something through.
  if (served.status >= 500) {
    std::fprintf(stderr, "form upload answered %d: %s\n", served.status, served.body.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t mode = in.byte();
  std::vector<size_t> pieces = fuzz::takePieces(in, 3);
  const std::string_view contentType = in.line();
  if (mode % 2 == 0) {
    readParts(contentType, in.rest(), std::move(pieces));
  } else {
    const std::string_view policy = in.line();
    postForm(contentType, policy, in.rest(), std::move(pieces));
  }
  return 0;
}
