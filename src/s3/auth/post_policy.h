// The policy document of a browser form upload: its expiration and conditions, decoded from
// the form's base64 "policy" field and checked against the form's fields. Pure functions;
// safe from any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "s3/answers/s3_errors.h"

namespace hollin::s3 {

// Form fields by lower-case name (S3 compares field names without case).
using FormFields = std::map<std::string, std::string, std::less<>>;

struct PolicyCondition {
  enum class Kind { Equals, StartsWith, LengthRange };
  Kind kind = Kind::Equals;
  std::string field;  // lower-case, without the "$"
  std::string value;
  int64_t min = 0;
  int64_t max = 0;
  std::string text;  // the condition as written, for the refusal's message
};

struct PostPolicy {
  int64_t expiration = 0;  // Unix seconds
  std::vector<PolicyCondition> conditions;
};

// The allowed sizes of the file; the whole range when the policy sets none.
struct LengthRange {
  int64_t min = 0;
  int64_t max = std::numeric_limits<int64_t>::max();
};

// Decodes the base64 JSON policy. Fails with InvalidPolicyDocument for text that is not
// base64 JSON, a missing or unreadable expiration, or a condition of an unknown form (an
// empty object among them).
S3Result<PostPolicy> decodePostPolicy(std::string_view base64Policy);

// Fields that need no condition: the signature, the policy itself, the file, "x-ignore-" and
// the file's checksums ("x-amz-checksum-"), which can only refuse a file that differs.
bool isExemptFormField(std::string_view lowerName);

// Checks the policy against the form: not expired at nowUnix, every condition met by the
// fields (a missing field counts as empty; "bucket" conditions are met by bucket, the bucket
// posted to), and every field but the exempt ones named by a condition. Fails with
// AccessDenied naming what failed. Returns the file's allowed sizes.
S3Result<LengthRange> checkPostPolicy(const PostPolicy& policy, const FormFields& fields,
                                      std::string_view bucket, int64_t nowUnix);

// Parses "2024-05-01T13:04:05Z", with optional fractional seconds. Nothing when malformed.
std::optional<int64_t> parseIso8601Utc(std::string_view text);

}  // namespace hollin::s3
