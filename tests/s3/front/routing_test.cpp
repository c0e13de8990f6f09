/*
 * Checks that routeS3 turns a method, path, query and headers into the right operation, bucket,
 * key and message, without a larder and without running anything. A table of named requests covers
 * the usual routes, and a second test covers the headers that change what a PUT of an object
 * means. The last test crosses the known sub-resources with methods, levels and an upload id, and
 * works out the expected operation by its own rules. A new operation on a sub-resource therefore
 * needs a row in that test's table, or it is expected to be refused.
 */
#include "s3/front/routing.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "s3/request_values.h"

namespace hollin::s3 {
namespace {

Request makeRequest(std::string method, std::string path, QueryMap query = {}) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  // Copied from r.path, as the parameter has already been moved from at this point.
  r.rawPath = r.path;
  r.query = std::move(query);
  return r;
}

// One request and the route it must give. The last three fields default to empty strings, so a row
// may stop after its operation, but they are still compared: a row that leaves out the message
// asserts that the route has none.
struct RouteCase {
  const char* name;
  const char* method;
  const char* path;
  QueryMap query;
  S3Op op;
  const char* bucket = "";
  const char* key = "";
  const char* message = "";
};

class RouterTable : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouterTable, PicksOperation) {
  const RouteCase& c = GetParam();
  const S3Route route = routeS3(makeRequest(c.method, c.path, c.query));
  // Compared as integers, so that a failed check prints two readable numbers.
  EXPECT_EQ(static_cast<int>(route.op), static_cast<int>(c.op)) << c.method << ' ' << c.path;
  EXPECT_EQ(route.bucket, c.bucket);
  EXPECT_EQ(route.key, c.key);
  EXPECT_EQ(route.message, c.message);
}

using Q = QueryMap;

// Slashes around a bucket are dropped, so "//bucket//" gives "bucket" with an empty key, while
// "/bucket/a/b/" keeps the key "a/b/" with its last slash. Parameters such as prefix or list-type
// are not sub-resources and leave GET /bkt a listing. Policy requests expect an empty bucket, and
// their message repeats the method as sent, "put", but the sub-resource in lower case. An invalid
// bucket name is still reported in the route. Row names become test names, so they must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Routes, RouterTable,
    ::testing::Values(
        RouteCase{"server_get", "GET", "/", {}, S3Op::ListBuckets},
        RouteCase{"server_put_logged_only",
                  "PUT",
                  "/",
                  {},
                  S3Op::Nothing,
                  "",
                  "",
                  "Unsupported server-level S3 method PUT \"\""},
        RouteCase{"server_double_slash", "GET", "//", {}, S3Op::ListBuckets},
        RouteCase{"bucket_slashes_ignored", "GET", "//bucket//", {}, S3Op::ListObjects, "bucket"},
        RouteCase{"object_key_keeps_trailing_slash",
                  "PUT",
                  "/bucket/a/b/",
                  {},
                  S3Op::PutObject,
                  "bucket",
                  "a/b/"},
        RouteCase{"bucket_delete", "DELETE", "/bkt", {}, S3Op::DeleteBucket, "bkt"},
        RouteCase{"bucket_head", "HEAD", "/bkt", {}, S3Op::HeadBucket, "bkt"},
        RouteCase{"list_v2_has_no_sub_resource", "GET", "/bkt",
                  Q{{"list-type", {"2"}}, {"prefix", {"p"}}}, S3Op::ListObjects, "bkt"},
        RouteCase{"bare_prefix_is_no_sub_resource", "GET", "/bkt", Q{{"prefix", {""}}},
                  S3Op::ListObjects, "bkt"},
        RouteCase{"bucket_location", "GET", "/bkt", Q{{"location", {""}}}, S3Op::GetLocation,
                  "bkt"},
        RouteCase{"bucket_uploads", "GET", "/bkt", Q{{"uploads", {""}}}, S3Op::ListMultipartUploads,
                  "bkt"},
        RouteCase{"bucket_versioning", "GET", "/bkt", Q{{"versioning", {""}}}, S3Op::GetVersioning,
                  "bkt"},
        RouteCase{"bucket_versions", "GET", "/bkt", Q{{"versions", {""}}}, S3Op::ListObjectVersions,
                  "bkt"},
        RouteCase{"bucket_analytics", "GET", "/bkt", Q{{"analytics", {""}}}, S3Op::NotImplemented,
                  "bkt", "", "unsupported bucket GET endpoint \"analytics\""},
        RouteCase{"bucket_tagging_get", "GET", "/bkt", Q{{"tagging", {""}}}, S3Op::GetBucketTagging,
                  "bkt"},
        RouteCase{"bucket_tagging_put", "PUT", "/bkt", Q{{"tagging", {""}}}, S3Op::PutBucketTagging,
                  "bkt"},
        // Never the bucket itself.
        RouteCase{"bucket_tagging_delete", "DELETE", "/bkt", Q{{"tagging", {""}}},
                  S3Op::DeleteBucketTagging, "bkt"},
        RouteCase{"bucket_batch_delete", "POST", "/bkt", Q{{"delete", {""}}},
                  S3Op::BatchDeleteObjects, "bkt"},
        // A plain POST to a bucket is a browser form upload.
        RouteCase{"bucket_post_plain", "POST", "/bkt", {}, S3Op::PostObject, "bkt"},
        RouteCase{"bucket_post_sub_resource", "POST", "/bkt", Q{{"tagging", {""}}},
                  S3Op::NotImplemented, "bkt", "", "unsupported bucket POST endpoint \"tagging\""},
        RouteCase{"bucket_create", "PUT", "/bkt", {}, S3Op::CreateBucket, "bkt"},
        RouteCase{"bucket_put_sub_resource", "PUT", "/bkt", Q{{"analytics", {""}}},
                  S3Op::NotImplemented, "bkt", "", "unsupported bucket PUT endpoint \"analytics\""},
        RouteCase{"cors_put", "PUT", "/bkt", Q{{"cors", {""}}}, S3Op::PutBucketCors, "bkt"},
        RouteCase{"cors_get", "GET", "/bkt/", Q{{"cors", {""}}}, S3Op::GetBucketCors, "bkt"},
        // Before the CORS routes this deleted the bucket itself.
        RouteCase{"cors_delete", "DELETE", "/bkt", Q{{"cors", {""}}}, S3Op::DeleteBucketCors,
                  "bkt"},
        RouteCase{"bucket_patch",
                  "PATCH",
                  "/bkt",
                  {},
                  S3Op::NotImplemented,
                  "bkt",
                  "",
                  "unsupported bucket method \"PATCH\""},
        RouteCase{"object_abort_upload", "DELETE", "/bkt/k", Q{{"uploadId", {"u1"}}},
                  S3Op::AbortMultipartUpload, "bkt", "k"},
        RouteCase{"object_delete", "DELETE", "/bkt/k", {}, S3Op::DeleteObject, "bkt", "k"},
        // This once wrote nothing and answered 200, as if a setting had been deleted.
        RouteCase{"object_delete_sub_resource", "DELETE", "/bkt/k", Q{{"retention", {""}}},
                  S3Op::NotImplemented, "bkt", "k",
                  "unsupported object DELETE endpoint \"retention\""},
        // Never the object itself.
        RouteCase{"object_delete_tagging", "DELETE", "/bkt/k", Q{{"tagging", {""}}},
                  S3Op::DeleteObjectTagging, "bkt", "k"},
        RouteCase{"object_head", "HEAD", "/bkt/k", {}, S3Op::HeadObject, "bkt", "k"},
        RouteCase{"object_list_parts", "GET", "/bkt/k", Q{{"uploadId", {"u1"}}}, S3Op::ListParts,
                  "bkt", "k"},
        RouteCase{"object_attributes", "GET", "/bkt/k", Q{{"attributes", {""}}},
                  S3Op::GetObjectAttributes, "bkt", "k"},
        RouteCase{"object_location", "GET", "/bkt/k", Q{{"location", {""}}}, S3Op::GetLocation,
                  "bkt", "k"},
        RouteCase{"object_get_tagging", "GET", "/bkt/k", Q{{"tagging", {""}}},
                  S3Op::GetObjectTagging, "bkt", "k"},
        RouteCase{"object_get_torrent", "GET", "/bkt/k", Q{{"torrent", {""}}}, S3Op::NotImplemented,
                  "bkt", "k", "unsupported object GET endpoint \"torrent\""},
        RouteCase{"object_get_with_overrides", "GET", "/bkt/k",
                  Q{{"response-content-type", {""}}, {"partNumber", {""}}}, S3Op::GetObject, "bkt",
                  "k"},
        RouteCase{"object_create_upload", "POST", "/bkt/k", Q{{"uploads", {""}}},
                  S3Op::CreateMultipartUpload, "bkt", "k"},
        RouteCase{"object_complete_upload", "POST", "/bkt/k", Q{{"uploadId", {"u1"}}},
                  S3Op::CompleteMultipartUpload, "bkt", "k"},
        RouteCase{"object_post_plain",
                  "POST",
                  "/bkt/k",
                  {},
                  S3Op::NotImplemented,
                  "bkt",
                  "k",
                  "unsupported object POST endpoint \"\""},
        RouteCase{"upload_part", "PUT", "/bkt/k", Q{{"partNumber", {"1"}}, {"uploadId", {"u"}}},
                  S3Op::UploadPart, "bkt", "k"},
        // Never a PutObject.
        RouteCase{"object_put_tagging", "PUT", "/bkt/k", Q{{"tagging", {""}}},
                  S3Op::PutObjectTagging, "bkt", "k"},
        RouteCase{"object_put_retention", "PUT", "/bkt/k", Q{{"retention", {""}}},
                  S3Op::NotImplemented, "bkt", "k",
                  "unsupported object PUT endpoint \"retention\""},
        RouteCase{"object_options",
                  "OPTIONS",
                  "/bkt/k",
                  {},
                  S3Op::NotImplemented,
                  "bkt",
                  "k",
                  "unsupported object method \"OPTIONS\""},
        RouteCase{"acl_at_server_level", "GET", "/", Q{{"acl", {""}}}, S3Op::AclNotSupported},
        RouteCase{"acl_read", "GET", "/bkt/k", Q{{"ACL", {""}}}, S3Op::GetAcl, "bkt", "k"},
        RouteCase{"acl_write", "PUT", "/bkt", Q{{"acl", {""}}}, S3Op::PutAcl, "bkt"},
        RouteCase{"acl_other_method", "DELETE", "/bkt", Q{{"acl", {""}}}, S3Op::AclNotSupported,
                  "bkt"},
        RouteCase{"policy_put", "put", "/bkt", Q{{"policy", {""}}}, S3Op::AccessDenied, "", "",
                  "Attempting to put policy"},
        RouteCase{"public_access_block", "GET", "/bkt", Q{{"publicAccessBlock", {""}}},
                  S3Op::AccessDenied, "", "", "Attempting to GET publicaccessblock"},
        RouteCase{"short_bucket",
                  "GET",
                  "/ab",
                  {},
                  S3Op::InvalidBucketName,
                  "ab",
                  "",
                  "Bucket name must be at least 3 and at most 63 characters long"},
        RouteCase{"upper_case_bucket",
                  "GET",
                  "/Bucket/k",
                  {},
                  S3Op::InvalidBucketName,
                  "Bucket",
                  "k",
                  "Bucket name must contain only lowercase letters, numbers, hyphens and dots"},
        RouteCase{"dotdot_bucket",
                  "GET",
                  "/a..b",
                  {},
                  S3Op::InvalidBucketName,
                  "a..b",
                  "",
                  "Bucket name must not contain \"..\""}),
    [](const auto& info) { return std::string(info.param.name); });

// The PUT of an object is one of five operations: its copy and rename headers and the upload
// it names decide which, with or without the "?renameObject" SDKs add.
TEST(RouterPuts, HeadersAndUploadDecideThePut) {
  // The header and the upload are the two inputs that decide the operation; a null header stands
  // for a request that carries neither a copy nor a rename header.
  struct Case {
    const char* name;
    const char* header;  // set to "src/k", or nothing
    bool upload;
    S3Op op;
  };
  // The upload turns a plain put into UploadPart and a copy into UploadPartCopy, but it leaves a
  // rename a RenameObject. Treating that last request as a part would store its body in the upload
  // and rename nothing.
  const Case cases[] = {
      {"put_object", nullptr, false, S3Op::PutObject},
      {"upload_part", nullptr, true, S3Op::UploadPart},
      {"copy_object", "x-amz-copy-source", false, S3Op::CopyObject},
      {"upload_part_copy", "x-amz-copy-source", true, S3Op::UploadPartCopy},
      {"rename_object", "x-amz-rename-source", false, S3Op::RenameObject},
      {"rename_of_a_part_is_refused_by_rename", "x-amz-rename-source", true, S3Op::RenameObject},
  };
  for (const Case& c : cases) {
    // Both rounds expect the same operation. The query alone must not make a rename: put_object
    // with ?renameObject and no header is still a PutObject.
    for (const bool renameQuery : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (renameQuery ? " ?renameObject" : ""));
      QueryMap query;
      if (c.upload) {
        query = {{"partNumber", {"1"}}, {"uploadId", {"u1"}}};
      }
      if (renameQuery) {
        query["renameObject"] = {""};
      }
      Request request = makeRequest("PUT", "/bkt/k", query);
      if (c.header != nullptr) {
        request.headers.add(c.header, "src/k");
      }
      const S3Route route = routeS3(request);
      EXPECT_EQ(static_cast<int>(route.op), static_cast<int>(c.op));
      // The key comes from the path: the "src/k" in the header names the source and must not
      // replace it.
      EXPECT_EQ(route.key, "k");
    }
  }
  // Copying wins over renaming, as a copy leaves its source.
  Request both = makeRequest("PUT", "/bkt/k");
  both.headers.add("x-amz-copy-source", "bkt/a");
  both.headers.add("x-amz-rename-source", "a");
  EXPECT_EQ(static_cast<int>(routeS3(both).op), static_cast<int>(S3Op::CopyObject));
}

// Every sub-resource S3 defines, and a bare key of no meaning, at every level with every
// method: only the operations below serve one; everything else is NotImplemented naming it
// and runs nothing, so a DELETE /b?lifecycle can never delete the bucket, nor a
// PUT /b/k?legal-hold overwrite the object or a PUT /b?object-lock create a bucket.
TEST(RouterSubResources, OnlyOperationsThatServeThemRun) {
  // One request that may run an operation. The level is part of the row because the same name can
  // be served at one level and refused at another, as versioning is served for a bucket but not
  // for an object.
  struct Served {
    S3Level level;
    const char* method;
    const char* sub;
    S3Op op;
  };
  // The list of what is allowed; a combination without a row here is expected to be refused, apart
  // from the policy and acl names handled below. GET of a bucket's lifecycle has a row and DELETE
  // has none, so the DELETE must be NotImplemented. There is no row for HEAD, PATCH or the server
  // level. Names are in lower case, as the route reports them, so the renameObject query appears
  // as renameobject.
  const Served served[] = {
      {S3Level::Bucket, "GET", "location", S3Op::GetLocation},
      {S3Level::Bucket, "GET", "uploads", S3Op::ListMultipartUploads},
      {S3Level::Bucket, "GET", "versioning", S3Op::GetVersioning},
      {S3Level::Bucket, "GET", "versions", S3Op::ListObjectVersions},
      {S3Level::Bucket, "GET", "cors", S3Op::GetBucketCors},
      {S3Level::Bucket, "PUT", "cors", S3Op::PutBucketCors},
      {S3Level::Bucket, "DELETE", "cors", S3Op::DeleteBucketCors},
      {S3Level::Bucket, "POST", "delete", S3Op::BatchDeleteObjects},
      {S3Level::Bucket, "GET", "lifecycle", S3Op::GetBucketLifecycleConfiguration},
      {S3Level::Bucket, "GET", "encryption", S3Op::GetBucketEncryption},
      {S3Level::Bucket, "GET", "website", S3Op::GetBucketWebsite},
      {S3Level::Bucket, "GET", "replication", S3Op::GetBucketReplication},
      {S3Level::Bucket, "GET", "object-lock", S3Op::GetObjectLockConfiguration},
      {S3Level::Bucket, "GET", "ownershipcontrols", S3Op::GetBucketOwnershipControls},
      {S3Level::Bucket, "GET", "notification", S3Op::GetBucketNotificationConfiguration},
      {S3Level::Bucket, "GET", "logging", S3Op::GetBucketLogging},
      {S3Level::Bucket, "GET", "requestpayment", S3Op::GetBucketRequestPayment},
      {S3Level::Bucket, "GET", "accelerate", S3Op::GetBucketAccelerateConfiguration},
      {S3Level::Object, "GET", "attributes", S3Op::GetObjectAttributes},
      {S3Level::Object, "GET", "location", S3Op::GetLocation},
      {S3Level::Object, "POST", "uploads", S3Op::CreateMultipartUpload},
      {S3Level::Object, "PUT", "renameobject", S3Op::PutObject},
      {S3Level::Bucket, "PUT", "tagging", S3Op::PutBucketTagging},
      {S3Level::Bucket, "GET", "tagging", S3Op::GetBucketTagging},
      {S3Level::Bucket, "DELETE", "tagging", S3Op::DeleteBucketTagging},
      {S3Level::Object, "PUT", "tagging", S3Op::PutObjectTagging},
      {S3Level::Object, "GET", "tagging", S3Op::GetObjectTagging},
      {S3Level::Object, "DELETE", "tagging", S3Op::DeleteObjectTagging},
  };
  // Copied into owned strings so that "bare" can be added: a key without a meaning must be refused
  // like a sub-resource that nobody serves.
  std::vector<std::string> names(s3SubResourceNames().begin(), s3SubResourceNames().end());
  names.emplace_back("bare");
  for (const std::string& name : names) {
    for (const char* method : {"GET", "HEAD", "PUT", "POST", "DELETE", "PATCH"}) {
      for (const S3Level level : {S3Level::Server, S3Level::Bucket, S3Level::Object}) {
        // An upload id beside a sub-resource must not take over the request. DELETE
        // /bkt/k?tagging&uploadId=u1 expects DeleteObjectTagging and not AbortMultipartUpload, and
        // the same GET expects the tags and not a list of parts. With 6 methods and 3 levels this
        // makes 36 requests for each name.
        for (const bool upload : {false, true}) {
          const char* path = level == S3Level::Server   ? "/"
                             : level == S3Level::Bucket ? "/bkt"
                                                        : "/bkt/k";
          QueryMap query{{name, {""}}};
          if (upload) {
            query["uploadId"] = {"u1"};
          }
          const S3Route route = routeS3(makeRequest(method, path, query));
          // A PUT of an object with an upload is a part of it.
          const bool isPart = upload && level == S3Level::Object;
          SCOPED_TRACE(std::string(method) + " " + path + "?" + name + (upload ? "&uploadId" : ""));
          // Checked for refused requests too, and with the upload id present, so the id must not
          // be reported in place of the name.
          EXPECT_EQ(route.subResource, name);
          // Refusal is the starting point, so a name newly added to s3SubResourceNames must be
          // refused until a row above serves it.
          S3Op want = S3Op::NotImplemented;
          // These two are denied whatever the method, level or upload id, so they are settled
          // before the table is searched.
          if (name == "policy" || name == "publicaccessblock") {
            want = S3Op::AccessDenied;
          } else if (name == "acl") {
            // An acl exists for a bucket or an object, where GET and PUT have operations. GET
            // /?acl and DELETE /bkt?acl both end in AclNotSupported, which differs from the
            // NotImplemented of other names.
            const bool levelled = level != S3Level::Server;
            want = levelled && std::string_view(method) == "GET"   ? S3Op::GetAcl
                   : levelled && std::string_view(method) == "PUT" ? S3Op::PutAcl
                                                                   : S3Op::AclNotSupported;
          } else {
            for (const Served& row : served) {
              // The string_view makes this a comparison of text; two char pointers would be
              // compared by address. No two rows share a level, method and name, so the order of
              // the table does not matter.
              if (row.level == level && row.method == std::string_view(method) && row.sub == name) {
                want = row.op;
              }
            }
            // Only the renameobject row gives PutObject. With uploadId=u1 added, PUT /bkt/k is a
            // part of that upload even though this query has no part number, so it must go to
            // UploadPart and not overwrite the object.
            if (want == S3Op::PutObject && isPart) {
              want = S3Op::UploadPart;
            }
          }
          EXPECT_EQ(static_cast<int>(route.op), static_cast<int>(want));
          if (want == S3Op::NotImplemented) {
            // A refusal has to say what was refused. PATCH on a bucket or object is refused as a
            // method, so its message names PATCH and need not name the sub-resource. In the other
            // cases the name must appear in quotes, as in "unsupported bucket GET endpoint
            // "analytics"", and that includes PATCH at the server level.
            EXPECT_NE(
                route.message.find(std::string_view(method) == "PATCH" && level != S3Level::Server
                                       ? std::string("PATCH")
                                       : "\"" + name + "\""),
                std::string::npos)
                << route.message;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace hollin::s3
