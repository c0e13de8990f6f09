/*
 * Checks how command parameters become S3 requests, from the path a user types to a presigned
 * request. Two table-driven suites run parseParamsToS3Headers, one over parameters it must refuse
 * and one over the method, path, query and headers it must plan. Plain tests cover the step before
 * it, which splits a profile, bucket and key out of the path, and the small URL helpers. The last
 * test goes through buildS3ClientRequest and has the server's signature code recompute the result,
 * so client and server can't drift apart unnoticed.
 */
#include "client/s3_translate.h"

#include <gtest/gtest.h>

#include "s3/auth/signature.h"

namespace hollin::client {
namespace {

util::ParamsMap paramsOf(std::initializer_list<std::pair<const std::string, std::string>> init) {
  return util::ParamsMap(init);
}

// `message` is compared in full, so a trailing newline in it counts.
struct FailureCase {
  const char* name;
  util::ParamsMap params;
  const char* message;
};

// Empty on purpose: it only ties the case type to TEST_P.
class TranslateFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(TranslateFailure, NamesTheProblem) {
  auto plan = parseParamsToS3Headers("/", GetParam().params);
  // Fatal, because reading error() from a successful result is not valid.
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().message, GetParam().message);
}

// Problems with a missing command or location are gathered into one text, each ending in a
// newline; the later checks report a single problem without one. The level check comes before the
// required options: ListParts on "/b" lacks an upload id too, yet the level is what gets reported.
// Command names match without regard to case or punctuation, so "copy_object" is CopyObject, while
// "-_-" has nothing left to match. The case names become test names, which GoogleTest limits to
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Messages, TranslateFailure,
    ::testing::Values(
        FailureCase{"all_basic", paramsOf({}),
                    "S3 action was not specified\nLocation was not specified, at least a \"/\" is "
                    "required\n"},
        FailureCase{"relative_path", paramsOf({{"cmd", "GetObject"}, {"path", "b/k"}}),
                    "The location must start with a \"/\"\n"},
        FailureCase{"punctuation", paramsOf({{"cmd", "-_-"}, {"path", "/b/k"}}),
                    "No alphanumeric characters were found in the given S3 action"},
        FailureCase{"unknown", paramsOf({{"cmd", "Get-Thing"}, {"path", "/b/k"}}),
                    "Unrecognised S3 command \"Get-Thing\""},
        FailureCase{"object_level", paramsOf({{"cmd", "HeadObject"}, {"path", "/b"}}),
                    "HeadObject only operates at the object level"},
        FailureCase{"bucket_level", paramsOf({{"cmd", "HeadBucket"}, {"path", "/b/k"}}),
                    "HeadBucket only operates at the bucket level"},
        FailureCase{"v2_bucket_level", paramsOf({{"cmd", "ListObjectsV2"}, {"path", "/"}}),
                    "ListObjects only operates at the bucket level"},
        FailureCase{"level_before_required", paramsOf({{"cmd", "ListParts"}, {"path", "/b"}}),
                    "ListParts only operates at the object level"},
        FailureCase{"upload_id", paramsOf({{"cmd", "UploadPart"}, {"path", "/b/k"}}),
                    "UploadPart requires an --upload-id"},
        FailureCase{"part_copy_source",
                    paramsOf({{"cmd", "UploadPartCopy"}, {"path", "/b/k"}, {"upload-id", "u"}}),
                    "UploadPartCopy requires a --source file"},
        FailureCase{"copy_source", paramsOf({{"cmd", "copy_object"}, {"path", "/b/k"}}),
                    "CopyObject requires a --source file"}),
    [](const auto& info) { return std::string(info.param.name); });

struct PlanCase {
  const char* name;
  util::ParamsMap params;
  const char* method;
  const char* path;
  // One value per name; order plays no part.
  std::map<std::string, std::string> query;
  // A vector, so the order of the headers is checked as well.
  std::vector<std::pair<std::string, std::string>> headers;
};

class TranslatePlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(TranslatePlan, BuildsMethodPathQueryAndHeaders) {
  const PlanCase& c = GetParam();
  auto plan = parseParamsToS3Headers("http://127.0.0.1:9000", c.params);
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  EXPECT_EQ(plan->method, c.method);
  EXPECT_EQ(plan->url.scheme, "http");
  EXPECT_EQ(plan->url.host, "127.0.0.1:9000");
  EXPECT_EQ(plan->url.path, c.path);
  std::map<std::string, std::string> query;
  for (const auto& [key, values] : plan->url.query) {
    // `query` can hold one value per name, so a repeated parameter has to fail here or its other
    // values would go unnoticed.
    ASSERT_EQ(values.size(), 1u) << key;
    query[key] = values.front();
  }
  EXPECT_EQ(query, c.query);
  EXPECT_EQ(plan->headers, c.headers);
}

// An option that is present but empty is still sent, as "marker" shows, while one the action
// doesn't use, such as "recursive", is dropped. UploadPart sends partNumber even when none was
// given, leaving it empty. Doubled slashes in a path collapse to one, and the trailing one goes
// unless kKeepTrailingSlash is set. Metadata headers must start with "x-amz-meta-" including the
// last dash, so "x-amz-metadata" is left out.
INSTANTIATE_TEST_SUITE_P(
    Actions, TranslatePlan,
    ::testing::Values(
        PlanCase{"doubled_and_trailing_slash",
                 paramsOf({{"cmd", "GET_OBJECT"}, {"path", "/b//dir/k/"}}),
                 "GET",
                 "/b/dir/k",
                 {},
                 {}},
        // A folder key keeps its one "/" when asked to; a bucket path never gets one.
        PlanCase{"folder_key_kept",
                 paramsOf({{"cmd", "PutObject"},
                           {"path", "/b//dir/"},
                           {std::string(kKeepTrailingSlash), "true"}}),
                 "PUT",
                 "/b/dir/",
                 {},
                 {}},
        PlanCase{"folder_key_of_a_bucket_path",
                 paramsOf({{"cmd", "HeadBucket"},
                           {"path", "/b/"},
                           {std::string(kKeepTrailingSlash), "true"}}),
                 "HEAD",
                 "/b",
                 {},
                 {}},
        PlanCase{"part_number",
                 paramsOf({{"cmd", "head-object"}, {"path", "/b/k"}, {"part-number", "2"}}),
                 "HEAD",
                 "/b/k",
                 {{"partNumber", "2"}},
                 {}},
        PlanCase{"upload_part_without_number",
                 paramsOf({{"cmd", "UploadPart"}, {"path", "/b/k"}, {"upload-id", "u1"}}),
                 "PUT",
                 "/b/k",
                 {{"partNumber", ""}, {"uploadId", "u1"}},
                 {}},
        PlanCase{"put_with_md5",
                 paramsOf({{"cmd", "PutObject"}, {"path", "/b/k"}, {"md5", "AA=="}}),
                 "PUT",
                 "/b/k",
                 {},
                 {{"x-amz-sdk-checksum-algorithm", "md5"}, {"x-amz-checksum-md5", "AA=="}}},
        PlanCase{"create_multipart",
                 paramsOf({{"cmd", "CreateMultipartUpload"}, {"path", "/b/k"}}),
                 "POST",
                 "/b/k",
                 {{"uploads", ""}},
                 {}},
        PlanCase{"list_v1_present_options",
                 paramsOf({{"cmd", "ListObjects"},
                           {"path", "/b"},
                           {"delimiter", "/"},
                           {"marker", ""},
                           {"recursive", "x"}}),
                 "GET",
                 "/b",
                 {{"delimiter", "/"}, {"marker", ""}},
                 {}},
        PlanCase{"list_v2",
                 paramsOf({{"cmd", "ListObjectsV2"}, {"path", "/b/"}, {"prefix", "p"}}),
                 "GET",
                 "/b",
                 {{"list-type", "2"}, {"prefix", "p"}},
                 {}},
        PlanCase{
            "list_buckets", paramsOf({{"cmd", "ListBuckets"}, {"path", "/"}}), "GET", "/", {}, {}},
        PlanCase{"delete_objects",
                 paramsOf({{"cmd", "DeleteObjects"}, {"path", "/b"}}),
                 "POST",
                 "/b",
                 {{"delete", ""}},
                 {}},
        PlanCase{
            "attributes",
            paramsOf({{"cmd", "GetObjectAttributes"}, {"path", "/b/k"}}),
            "GET",
            "/b/k",
            {{"attributes", ""}},
            {{"x-amz-object-attributes", "ETag,Checksum,ObjectParts,StorageClass,ObjectSize"}}},
        // The copy source is escaped per segment, so "+", "%", "#" and blanks survive.
        PlanCase{"copy_source_escaped",
                 paramsOf({{"cmd", "CopyObject"}, {"path", "/b/k"}, {"source", "/b/a+b %#c"}}),
                 "PUT",
                 "/b/k",
                 {},
                 {{"x-amz-copy-source", "/b/a%2Bb%20%25%23c"}}},
        PlanCase{"user_metadata_any_action",
                 paramsOf({{"cmd", "DeleteBucket"},
                           {"path", "/b"},
                           {"x-amz-meta-color", "red"},
                           {"x-amz-metadata", "no"}}),
                 "DELETE",
                 "/b",
                 {},
                 {{"x-amz-meta-color", "red"}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct SplitCase {
  const char* name;
  const char* path;
  const char* serverCmd;
  const char* profile;  // expected; nullptr when the profile stays as given
  // The path left once the profile is taken off the front; it starts with a slash even when
  // nothing else remains.
  const char* newPath;
  // Which of the three commands passed in was chosen, judged by how deep the path goes.
  const char* cmd;
  const char* bucket;
  const char* key;
};

TEST(PrepareS3Params, SplitsProfileBucketAndKey) {
  // With no keys given, the first piece names the profile: "/work/photos/2024/a.jpg" gives profile
  // "work", bucket "/photos" and key "2024/a.jpg". The bucket keeps its leading slash, and its
  // trailing one too when no key follows. Leading slashes before the profile don't matter, whether
  // none, one or two.
  const SplitCase cases[] = {
      {"object", "/work/photos/2024/a.jpg", "", "work", "/photos/2024/a.jpg", "O", "/photos",
       "2024/a.jpg"},
      {"bucket_trailing_slash", "work/photos/", "", "work", "/photos/", "B", "/photos/", ""},
      {"profile_only", "//work", "", "work", "/", "S", "", ""},
      {"empty", "", "", "", "/", "S", "", ""},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    util::ParamsMap params{{"path", c.path}};
    // The commands stand for a path with no bucket, with a bucket only, and with a key, in that
    // order. `params` is changed in place, which is why the checks below read it again.
    const S3PathParts parts = prepareS3Params(params, "S", "B", "O");
    EXPECT_EQ(params["profile"], c.profile);
    EXPECT_EQ(params["path"], c.newPath);
    EXPECT_EQ(params["cmd"], c.cmd);
    EXPECT_EQ(parts.bucket, c.bucket);
    EXPECT_EQ(parts.key, c.key);
  }
}

// When the access and secret keys come with the parameters no profile is looked for, so the first
// piece is the bucket and the path stays whole.
TEST(PrepareS3Params, KeepsThePathWhenKeysAreGiven) {
  util::ParamsMap params{{"path", "/b/k"}, {"access", "a"}, {"secret", "s"}};
  const S3PathParts parts = prepareS3Params(params, "", "", "GetObject");
  EXPECT_EQ(params["path"], "/b/k");
  // Uses count because a lookup with [] could not tell a missing profile from an empty one.
  EXPECT_EQ(params.count("profile"), 0u);
  EXPECT_EQ(parts.bucket, "/b");
  EXPECT_EQ(parts.key, "k");
}

TEST(SplitWithoutBlanks, DropsEmptyPieces) {
  EXPECT_EQ(splitWithoutBlanks("//a//b/", "/"), (std::vector<std::string>{"a", "b"}));
  // The separator may be longer than one character. "----" is two separators with an empty piece
  // between them, which is dropped.
  EXPECT_EQ(splitWithoutBlanks("a--b----c", "--"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(splitWithoutBlanks("///", "/").empty());
}

TEST(BuildUrlWithQuery, SchemeDefaultsToHttps) {
  EXPECT_EQ(buildUrlWithQuery("example.com:9000", "/b", {}).scheme, "https");
  EXPECT_EQ(buildUrlWithQuery("example.com:9000", "/b", {}).host, "example.com:9000");
  // After an explicit scheme the host stops at the next slash, but a bare "/" is kept as the host.
  EXPECT_EQ(buildUrlWithQuery("http://h:1/", "/b", {}).host, "h:1");
  EXPECT_EQ(buildUrlWithQuery("/", "/b", {}).host, "/");
}

TEST(RedactUrl, HidesSignatureAndCredential) {
  // Only the two values are replaced; names, order and the date stay. The credential's slash is
  // escaped as %2F, and the whole value up to the next "&" goes.
  EXPECT_EQ(redactUrl("http://h/b/k?X-Amz-Credential=AK%2F1&X-Amz-Date=1&X-Amz-Signature=ff"),
            "http://h/b/k?X-Amz-Credential=REDACTED&X-Amz-Date=1&X-Amz-Signature=REDACTED");
  EXPECT_EQ(redactUrl("http://h/b/k"), "http://h/b/k");
}

// What the client signs, the server's own verifier accepts: the key's awkward characters
// travel escaped in the path and the signature covers them.
TEST(BuildS3ClientRequest, SignatureVerifiesOnTheServerSide) {
  auto larder = s3::initLarderObject("");
  // The key mixes characters that must be escaped in a path with "~", which must not be, and a
  // two-byte UTF-8 letter.
  util::ParamsMap params{
      {"cmd", "PutObject"}, {"path", "/b/dir/a+b %#c~é"}, {"x-amz-meta-color", "red"}};
  auto built =
      buildS3ClientRequest(*larder, "http://127.0.0.1:9000", "AKID", "SECRET", params, 5, nullptr);
  ASSERT_TRUE(built.has_value()) << built.error().message;
  const s3::Request& request = built->request;
  // The escaped form is what is sent and signed: "+" becomes %2B, the blank %20, "%" %25, "#" %23
  // and "é" its bytes C3 A9. `path` holds the same key unescaped.
  EXPECT_EQ(request.rawPath, "/b/dir/a%2Bb%20%25%23c~%C3%A9");
  EXPECT_EQ(request.path, "/b/dir/a+b %#c~é");
  EXPECT_EQ(request.host, "127.0.0.1:9000");
  EXPECT_EQ(request.contentLength, 5);
  EXPECT_EQ(request.headers.get("X-Amz-Meta-Color"), "red");
  EXPECT_EQ(request.query.first("X-Amz-Algorithm"), "AWS4-HMAC-SHA256");
  // In seconds, so the presigned request is good for one day.
  EXPECT_EQ(request.query.first("X-Amz-Expires"), "86400");
  EXPECT_EQ(request.query.first("X-Amz-SignedHeaders"), "host");
  // The request target has to be built from the raw forms; escaping the decoded path again could
  // give other bytes than those signed.
  EXPECT_EQ(built->target(), request.rawPath + "?" + request.rawQuery);

  // Read after signing, so the verifier's clock is at or just past the signing time and well
  // within the expiry.
  const int64_t now = std::time(nullptr);
  auto inputs = s3::getS3SignatureInputs(*larder, request, "", "",
                                         request.query.first("X-Amz-Credential"), now);
  ASSERT_TRUE(inputs.has_value()) << inputs.error().message;
  EXPECT_EQ(inputs->access, "AKID");
  // The verifier rebuilds the string to sign from the request itself. The signatures match only if
  // both sides agree on the path, query, host, time and scope, so a change to escaping on one side
  // alone fails here.
  EXPECT_EQ(s3::deriveS3Signature("SECRET", inputs->stringToSign, inputs->credParts),
            request.query.first("X-Amz-Signature"));
}

}  // namespace
}  // namespace hollin::client
