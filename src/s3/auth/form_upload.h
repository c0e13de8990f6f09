// Browser form uploads as a way in: a multipart/form-data POST to a bucket whose fields,
// ahead of the file, carry the key, the object's headers and a policy signed with the
// account's secret. The form is read up to its file part before authentication; the file part
// then streams into the object like a PUT's body. One FormUpload per request task.
#pragma once

#include <string>
#include <string_view>

#include "s3/answers/s3_errors.h"
#include "s3/auth/post_policy.h"
#include "s3/auth/signature.h"
#include "s3/body/form_data.h"
#include "s3/http_types.h"
#include "util/error.h"

namespace hollin::s3 {

// Most bytes of field names and values a form may send before its file part.
inline constexpr size_t kMaxFormFieldBytes = 64 * 1024;

struct FormUpload {
  explicit FormUpload(util::Reader& body, std::string_view boundary) : reader(body, boundary) {}

  FormDataReader reader;
  FormFields fields;  // the fields before the file part, by lower-case name
  FormPart file;      // the file part's headers; the reader stands at its content
  SignatureInputs signature;
};

// Whether the request is a form upload: a POST of multipart/form-data to a bucket's path.
bool isFormUpload(const Request& request);

// Reads the request's form up to its file part and finds the signature the form claims
// (version 4: x-amz-algorithm, x-amz-credential, x-amz-date, x-amz-signature; version 2:
// AWSAccessKeyId, signature), whose string to sign is the policy field. Fails with
// MalformedPOSTRequest for a body that is not well-formed, MaxPostPreDataLengthExceeded for
// fields too long, IncorrectNumberOfFilesInPostRequest without a "file" part, InvalidArgument
// for a field sent twice or a signature field missing, AccessDenied without any credential.
S3Result<FormUpload> readFormUpload(const Request& request);

// The value of a form field, or empty when the form has none.
std::string formField(const FormFields& fields, std::string_view name);

// S3's refusal of a form without the named field.
std::unexpected<S3Error> missingFormField(std::string_view name);

// The S3 failure for a form body that cannot be read: MalformedPOSTRequest when it is not
// well-formed (EINVAL), MaxPostPreDataLengthExceeded when its fields are too long (E2BIG),
// IncompleteBody otherwise.
S3Error formReadFailure(const Error& err);

}  // namespace hollin::s3
