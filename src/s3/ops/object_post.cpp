// PostObject: the browser form upload, from the form's fields to the stored object and the
// answer the form asked for.
#include <algorithm>
#include <cerrno>

#include "s3/answers/s3_xml.h"
#include "s3/answers/server_log.h"
#include "s3/auth/authentication.h"
#include "s3/auth/form_upload.h"
#include "s3/ops/acl.h"
#include "s3/ops/object_put.h"
#include "s3/ops/operations.h"
#include "s3/ops/tag_sets.h"
#include "store/datasets.h"
#include "util/format.h"
#include "util/strings.h"

namespace hollin::s3 {
namespace {

constexpr std::string_view kFilenameVariable = "${filename}";

// The file part as the object's body: the policy's size range enforced while it streams.
class FormFileReader final : public util::Reader {
 public:
  // Keeps a reference to the form's reader, which must outlive this object and already stand at
  // the file part's content.
  FormFileReader(FormDataReader& form, LengthRange range) : form_(form), range_(range) {}

  Result<size_t> read(std::span<char> buf) override {
    if (failure_) {
      return fail(failure_->message, EIO);
    }
    // One byte past the maximum is enough to tell that the file is too large.
    const int64_t room = range_.max - total_;
    if (room < static_cast<int64_t>(buf.size()) && room >= 0) {
      buf = buf.first(static_cast<size_t>(room) + 1);
    }
    auto got = form_.read(buf);
    if (!got) {
      failure_ = formReadFailure(got.error());
      return std::unexpected(got.error());
    }
    total_ += static_cast<int64_t>(*got);
    if (total_ > range_.max) {
      failure_ = s3Error(S3ErrorCode::EntityTooLarge,
                         util::formatText("Your proposed upload exceeds the maximum allowed size "
                                          "of %d bytes",
                                          range_.max),
                         "s3PostObject");
    } else if (*got == 0 && total_ < range_.min) {
      failure_ = s3Error(S3ErrorCode::EntityTooSmall,
                         util::formatText("Your proposed upload is smaller than the minimum "
                                          "allowed size of %d bytes",
                                          range_.min),
                         "s3PostObject");
    }
    if (failure_) {
      return fail(failure_->message, EIO);
    }
    return got;
  }

  // The Reader interface passes on just a message and an errno; the S3 code waits here for
  // s3PostObject to pick up after a failed upload.
  const std::optional<S3Error>& failure() const { return failure_; }

 private:
  FormDataReader& form_;
  LengthRange range_;
  int64_t total_ = 0;
  std::optional<S3Error> failure_;
};

// The last component of a file name: browsers send a bare name, some a whole path.
std::string_view baseName(std::string_view filename) {
  // Both separators count, whatever system the browser runs on: "C:\pics\cat.png" gives "cat.png".
  // A name ending in a separator gives an empty result.
  const size_t slash = filename.find_last_of("/\\");
  return slash == std::string_view::npos ? filename : filename.substr(slash + 1);
}

// The fields that become the object's headers, as a PUT would send them; the checksums
// verify the file as their headers verify a PUT's body.
bool becomesHeader(std::string_view lowerName) {
  return lowerName == "content-type" || lowerName == "cache-control" ||
         lowerName == "content-disposition" || lowerName == "content-encoding" ||
         lowerName == "content-language" || lowerName == "expires" ||
         lowerName.starts_with("x-amz-meta-") || lowerName == "x-amz-storage-class" ||
         lowerName == "x-amz-website-redirect-location" || lowerName == "acl" ||
         lowerName.starts_with("x-amz-checksum-");
}

// The fields with "${filename}" replaced where it counts (the key and the object's
// headers), so that the policy judges the key and headers the object gets.
FormFields withFilename(const FormFields& fields, std::string_view filename) {
  FormFields resolved = fields;
  for (auto& [name, value] : resolved) {
    if (name == "key" || becomesHeader(name)) {
      value = util::replaceAll(value, kFilenameVariable, filename);
    }
  }
  return resolved;
}

// A key as a URL path: each segment escaped, the slashes kept.
std::string escapeKeyPath(std::string_view key) {
  std::vector<std::string> segments = util::split(key, "/");
  for (auto& segment : segments) {
    segment = escapeS3Query(segment);
  }
  return util::join(segments, "/");
}

std::string objectLocation(const Request& request, std::string_view bucket, std::string_view key) {
  const std::string scheme = request.isTls ? "https://" : "http://";
  // A bucket named in the host is not repeated in the path: key "a/b" in bucket "pics" gives
  // "/a/b" here and "/pics/a/b" below.
  if (!request.virtualBucket.empty()) {
    return scheme + request.host + "/" + escapeKeyPath(key);
  }
  return scheme + request.host + "/" + escapeS3Query(bucket) + "/" + escapeKeyPath(key);
}

// Used once the status has been sent, when a failed write can no longer change the answer, so the
// result is dropped.
void writeText(ServerWriter& out, std::string_view text) {
  (void)out.write(std::span<const char>(text.data(), text.size()));
}

}  // namespace

S3Status s3PostObject(const S3Call& call) {
  if (call.form == nullptr) {
    return s3Fail(S3ErrorCode::MalformedPOSTRequest,
                  "A POST to a bucket must be a multipart/form-data upload", "s3PostObject");
  }
  FormUpload& form = *call.form;
  auto mount = store::getAccountMountPoint(call.larder, call.account.access, call.bucket);
  if (!mount) {
    return s3Fail(S3ErrorCode::NoSuchBucket, mount.error().message, "getAccountMountPoint",
                  "/" + std::string(call.bucket));
  }
  auto policy = decodePostPolicy(formField(form.fields, "policy"));
  if (!policy) {
    return std::unexpected(policy.error());
  }
  const std::string filename(baseName(form.file.filename.value_or("")));
  const FormFields fields = withFilename(form.fields, filename);
  auto range = checkPostPolicy(*policy, fields, call.bucket, currentUnixSeconds());
  if (!range) {
    return std::unexpected(range.error());
  }
  const std::string key = formField(fields, "key");
  if (key.empty()) {
    return missingFormField("key");
  }

  // The object's headers, as a PUT of the same object would carry them.
  Request put;
  put.method = "PUT";
  put.path = "/" + std::string(call.bucket) + "/" + key;
  put.host = call.request.host;
  put.requestId = call.request.requestId;
  put.blocking = call.request.blocking;
  put.clientGone = call.request.clientGone;
  put.remoteAddress = call.request.remoteAddress;
  put.isTls = call.request.isTls;
  for (const auto& [name, value] : fields) {
    if (name.starts_with("x-amz-server-side-encryption-customer-")) {
      return s3Fail(S3ErrorCode::NotImplemented,
                    "Server-side encryption with customer-provided keys is not supported", "sse-c");
    }
    if (!becomesHeader(name)) {
      continue;
    }
    put.headers.add(name == "acl" ? "x-amz-acl" : name, value);
  }
  if (!fields.contains("content-type") && !form.file.contentType.empty()) {
    put.headers.add("content-type", form.file.contentType);
  }
  // The form sends the object's tags as a Tagging document; the PUT takes them in its header.
  if (auto tagging = fields.find("tagging"); tagging != fields.end()) {
    auto tags = parseTaggingXml(tagging->second, TagOwner::Object);
    if (!tags) {
      return std::unexpected(std::move(tags.error()));
    }
    put.headers.add("x-amz-tagging", encodeStoredTags(*tags));
  }
  if (!asksOnlyForOwnerControl(put.headers, call.account)) {
    return s3Fail(S3ErrorCode::AccessControlListNotSupported,
                  "only the owner's full control can be granted", "acl");
  }
  put.headers.remove("x-amz-acl");

  FormFileReader file(form.reader, *range);
  put.body = &file;
  const S3Call putCall{call.larder, call.out, call.account, put, call.bucket, key, "", -1, nullptr};
  if (auto stored = uploadS3ObjectOfUnknownLength(putCall, *mount); !stored) {
    if (file.failure()) {
      S3Error failure = *file.failure();
      failure.resource = stored.error().resource;
      return std::unexpected(std::move(failure));
    }
    return stored;
  }
  // Fields after the file are ignored, as S3 ignores them; the body is still read to its end.
  while (true) {
    auto next = form.reader.nextPart();
    if (!next || !*next) {
      break;
    }
  }

  const std::string etag(call.out.headers().get("ETag"));
  const std::string location = objectLocation(call.request, call.bucket, key);
  logServerMessage(call.larder, &call.account, "s3PostObject", "", log::kDebug, log::kDebug,
                   log::LogMessage::format("form upload \"%s\"", key));
  std::string redirect = formField(fields, "success_action_redirect");
  if (redirect.empty()) {
    redirect = formField(fields, "redirect");
  }
  if (redirect.starts_with("http://") || redirect.starts_with("https://")) {
    const size_t hash = redirect.find('#');
    std::string fragment;
    if (hash != std::string::npos) {
      fragment = redirect.substr(hash);
      redirect.resize(hash);
    }
    redirect += redirect.find('?') == std::string::npos ? '?' : '&';
    redirect += "bucket=" + escapeS3Query(call.bucket) + "&key=" + escapeS3Query(key) +
                "&etag=" + escapeS3Query(etag) + fragment;
    call.out.headers().set("Location", redirect);
    call.out.writeHeader(303);
    return {};
  }
  call.out.headers().set("Location", location);
  const std::string status = formField(fields, "success_action_status");
  if (status == "201") {
    call.out.headers().set("Content-Type", "application/xml");
    call.out.writeHeader(201);
    writeText(call.out, kXmlPrologue);
    writeText(call.out, "<PostResponse>");
    writeXmlTagString(call.out, "Location", location);
    writeXmlTagString(call.out, "Bucket", call.bucket);
    writeXmlTagString(call.out, "Key", key);
    writeXmlTagString(call.out, "ETag", etag);
    writeText(call.out, "</PostResponse>");
    return {};
  }
  call.out.writeHeader(status == "200" ? 200 : 204);
  return {};
}

}  // namespace hollin::s3
