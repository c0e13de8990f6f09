/*
 * Reads a browser's POST form part by part, holding the small fields in memory and stopping where
 * the file's content begins, so the file itself is not buffered here. readFormUpload drives the
 * loop under one shared byte budget, then hands the gathered fields to formSignature, which picks
 * version 4 or version 2 by the fields present. The signature is only collected and the policy
 * stays undecoded, so a successful result proves nothing yet about the sender. Reader errors and
 * an overspent budget both go through formReadFailure, which turns errno-style codes into S3
 * errors.
 */
#include "s3/auth/form_upload.h"

#include <cerrno>
#include <optional>

#include "util/format.h"
#include "util/strings.h"

namespace hollin::s3 {
namespace {

// The signature a form claims; its string to sign is the policy as sent.
S3Result<SignatureInputs> formSignature(const FormFields& fields) {
  SignatureInputs inputs;
  // Either field alone selects version 4, so a half-filled version 4 form is told which field it
  // lacks and does not fall through to version 2.
  if (fields.contains("x-amz-credential") || fields.contains("x-amz-algorithm")) {
    for (std::string_view name :
         {"x-amz-algorithm", "x-amz-credential", "x-amz-date", "x-amz-signature", "policy"}) {
      if (formField(fields, name).empty()) {
        return missingFormField(name);
      }
    }
    if (formField(fields, "x-amz-algorithm") != kSigV4Algorithm) {
      return s3Fail(S3ErrorCode::InvalidArgument,
                    "Only AWS4-HMAC-SHA256 is supported as x-amz-algorithm", "readFormUpload");
    }
    inputs.credParts = util::split(formField(fields, "x-amz-credential"), "/");
    const std::string date = formField(fields, "x-amz-date");
    // The scope must read key/date/region/s3/aws4_request, as in
    // "AKID/20240501/us-east-1/s3/aws4_request" with an x-amz-date of "20240501T130405Z". The
    // count is tested first because the later tests index the parts, and the length of 8 is needed
    // because a shorter date, such as "2024", would also pass as a prefix. The region is not
    // checked here.
    if (inputs.credParts.size() != 5 || inputs.credParts[0].empty() ||
        inputs.credParts[3] != "s3" || inputs.credParts[4] != "aws4_request" ||
        !date.starts_with(inputs.credParts[1]) || inputs.credParts[1].size() != 8) {
      return s3Fail(S3ErrorCode::InvalidArgument,
                    util::formatText("Invalid x-amz-credential \"%s\"",
                                     formField(fields, "x-amz-credential")),
                    "readFormUpload");
    }
    inputs.access = inputs.credParts[0];
    inputs.reqSignature = formField(fields, "x-amz-signature");
  } else if (fields.contains("awsaccesskeyid")) {
    for (std::string_view name : {"awsaccesskeyid", "signature", "policy"}) {
      if (formField(fields, name).empty()) {
        return missingFormField(name);
      }
    }
    inputs.access = formField(fields, "awsaccesskeyid");
    inputs.reqSignature = formField(fields, "signature");
  } else {
    // Nothing in a bucket is public, so an unsigned form stores nothing.
    return s3Fail(S3ErrorCode::AccessDenied, "anonymous form upload", "readFormUpload");
  }
  // Taken in its base64 form, since that text is what the client signed; decoding or trimming it
  // here would change the signature computed from it.
  inputs.stringToSign = formField(fields, "policy");
  return inputs;
}

}  // namespace

S3Error formReadFailure(const Error& err) {
  if (err.code == EINVAL) {
    return s3Error(
        S3ErrorCode::MalformedPOSTRequest,
        "The body of your POST request is not well-formed multipart/form-data. " + err.message,
        "readFormUpload");
  }
  if (err.code == E2BIG) {
    return s3Error(S3ErrorCode::MaxPostPreDataLengthExceeded,
                   "Your POST request fields preceding the upload file were too large.",
                   "readFormUpload");
  }
  return s3Error(S3ErrorCode::IncompleteBody, "read error: " + err.message, "readFormUpload");
}

// An absent field and an empty one look the same to callers, which is why formSignature reports an
// empty required field as missing.
std::string formField(const FormFields& fields, std::string_view name) {
  auto found = fields.find(name);
  return found == fields.end() ? std::string() : found->second;
}

std::unexpected<S3Error> missingFormField(std::string_view name) {
  return s3Fail(S3ErrorCode::InvalidArgument,
                util::formatText("Bucket POST must contain a field named '%s'. If it is "
                                 "specified, please check the order of the fields.",
                                 name),
                "readFormUpload");
}

bool isFormUpload(const Request& request) {
  if (request.method != "POST" || !formDataBoundary(request.headers.get("content-type"))) {
    return false;
  }
  // Outer slashes are dropped and what is left must be a single segment: "/photos/" passes as
  // "photos", while "/" and "/photos/a.jpg" do not. A POST with a query is not taken for a form
  // either.
  std::string_view location = request.path;
  while (location.starts_with('/')) {
    location.remove_prefix(1);
  }
  while (location.ends_with('/')) {
    location.remove_suffix(1);
  }
  return !location.empty() && location.find('/') == std::string_view::npos && request.query.empty();
}

S3Result<FormUpload> readFormUpload(const Request& request) {
  const auto boundary = formDataBoundary(request.headers.get("content-type"));
  if (!boundary || request.body == nullptr) {
    return s3Fail(S3ErrorCode::MalformedPOSTRequest,
                  "The body of your POST request is not well-formed multipart/form-data.",
                  "readFormUpload");
  }
  std::optional<FormUpload> form(std::in_place, *request.body, *boundary);
  // Shared by all fields, not granted per field: from 65536, a field "key" with a 100-byte value
  // leaves 65433.
  size_t budget = kMaxFormFieldBytes;
  while (true) {
    auto part = form->reader.nextPart();
    if (!part) {
      return std::unexpected(formReadFailure(part.error()));
    }
    // A null part means the form ended before any "file" part was met.
    if (!*part) {
      return s3Fail(S3ErrorCode::IncorrectNumberOfFilesInPostRequest,
                    "POST requires exactly one file upload per request.", "readFormUpload");
    }
    // Lowered once here, so the lookups, the duplicate check and the policy check can all compare
    // plain lower-case names.
    std::string name = util::toLower((*part)->name);
    if (name == "file") {
      // Leaving the loop here keeps the file's content unread, and fields sent after the file
      // never reach the form's fields.
      form->file = std::move(**part);
      break;
    }
    // Names count too, so many empty fields cannot grow the form without bound.
    if (name.size() > budget) {
      return std::unexpected(formReadFailure(Error{E2BIG, "too many form fields"}));
    }
    // The check above keeps this unsigned subtraction from wrapping round to a huge budget; the
    // one below relies on readAll returning no more than the limit it was given.
    budget -= name.size();
    auto value = form->reader.readAll(budget);
    if (!value) {
      return std::unexpected(formReadFailure(value.error()));
    }
    budget -= value->size();
    // Refused because the map holds one value per name, and dropping either copy would leave it
    // unclear which one the policy was checked against. "Key" and "key" count as the same field.
    if (form->fields.contains(name)) {
      return s3Fail(S3ErrorCode::InvalidArgument,
                    util::formatText("The form field \"%s\" was sent more than once", name),
                    "readFormUpload");
    }
    form->fields.emplace(std::move(name), std::move(*value));
  }
  auto signature = formSignature(form->fields);
  if (!signature) {
    return std::unexpected(signature.error());
  }
  form->signature = std::move(*signature);
  return std::move(*form);
}

}  // namespace hollin::s3
