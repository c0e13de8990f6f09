// Browser form uploads (POST Object): a multipart/form-data POST to a bucket whose fields
// carry the key, the object's headers and a policy signed with the account's secret. The form
// is read up to its file part before authentication; the file part then streams into the
// object like a PUT's body. One FormUpload per request task.
#pragma once

#include <optional>
#include <string>

#include "s3/answers/s3_errors.h"
#include "s3/auth/post_policy.h"
#include "s3/auth/signature.h"
#include "s3/body/form_data.h"
#include "s3/http_types.h"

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

// Reads request's form up to its file part into a new FormUpload and finds the signature the
// form claims (version 4: x-amz-algorithm, x-amz-credential, x-amz-date, x-amz-signature;
// version 2: AWSAccessKeyId, signature), whose string to sign is the policy field. Fails with
// MalformedPOSTRequest for a body that is not well-formed, MaxPostPreDataLengthExceeded for
// fields too long, IncorrectNumberOfFilesInPostRequest without a "file" part, InvalidArgument
// for a field sent twice or a signature field missing, AccessDenied without any credential.
S3Status readFormUpload(Request& request, std::optional<FormUpload>& form);

}  // namespace hollin::s3
