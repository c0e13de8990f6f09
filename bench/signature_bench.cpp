// The cost of checking one request's signature: rebuilding the string to sign from the
// request, deriving the signature with one secret and comparing it.
#include <benchmark/benchmark.h>

#include "s3/auth/signature.h"
#include "s3/larder.h"
#include "util/digest.h"

namespace hollin::s3 {
namespace {

constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr int64_t kNow = 1369353600;  // 20130524T000000Z

// A typical SDK request: GET object with a range, signed with version 4 in the header.
Request makeV4Request(const Larder& larder) {
  Request request;
  request.method = "GET";
  request.path = "/examplebucket/photos/2013/puppy.jpg";
  request.rawPath = request.path;
  request.target = request.path;
  request.host = "examplebucket.s3.amazonaws.com";
  request.headers.add("Host", request.host);
  request.headers.add("Range", "bytes=0-9");
  request.headers.add("x-amz-content-sha256", "UNSIGNED-PAYLOAD");
  request.headers.add("x-amz-date", "20130524T000000Z");
  request.headers.add("User-Agent", "aws-sdk-go-v2/1.30.0 os/linux lang/go#1.22");
  const std::vector<std::string> credParts = {"AKIAIOSFODNN7EXAMPLE", "20130524", "us-east-1", "s3",
                                              "aws4_request"};
  const std::string signedHeaders = "host;range;x-amz-content-sha256;x-amz-date";
  const std::string signature = deriveS3Signature(
      kSecret, buildStringToSignV4(larder, request, credParts, "AWS4-HMAC-SHA256", signedHeaders),
      credParts);
  request.headers.add("Authorization",
                      "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
                      "aws4_request, SignedHeaders=" +
                          signedHeaders + ", Signature=" + signature);
  return request;
}

void BM_VerifyV4HeaderSignature(benchmark::State& state) {
  const Larder larder;
  const Request request = makeV4Request(larder);
  const std::string_view auth = request.headers.get("Authorization");
  for (auto _ : state) {
    auto inputs = getS3SignatureInputs(larder, request, auth, "", "", kNow);
    const std::string derived = deriveS3Signature(kSecret, inputs->stringToSign, inputs->credParts);
    benchmark::DoNotOptimize(util::constantTimeEquals(derived, inputs->reqSignature));
  }
}
BENCHMARK(BM_VerifyV4HeaderSignature);

void BM_VerifyV2HeaderSignature(benchmark::State& state) {
  const Larder larder;
  Request request;
  request.method = "GET";
  request.path = "/examplebucket/photos/puppy.jpg";
  request.rawPath = request.path;
  request.headers.add("Date", "Fri, 24 May 2013 00:00:00 GMT");
  const std::string signature = deriveS3Signature(
      kSecret, buildStringToSignV2(larder, request, "Fri, 24 May 2013 00:00:00 GMT"), {});
  request.headers.add("Authorization", "AWS AKIAIOSFODNN7EXAMPLE:" + signature);
  const std::string_view auth = request.headers.get("Authorization");
  for (auto _ : state) {
    auto inputs = getS3SignatureInputs(larder, request, auth, "", "", kNow);
    const std::string derived = deriveS3Signature(kSecret, inputs->stringToSign, inputs->credParts);
    benchmark::DoNotOptimize(util::constantTimeEquals(derived, inputs->reqSignature));
  }
}
BENCHMARK(BM_VerifyV2HeaderSignature);

}  // namespace
}  // namespace hollin::s3
