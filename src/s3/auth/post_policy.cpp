/*
 * Decodes the signed policy of a form upload and decides whether the form keeps to it.
 * decodePostPolicy turns the base64 JSON into a PostPolicy, sending array conditions through
 * decodeCondition and expanding object conditions itself, and gives up at the first malformed
 * entry. checkPostPolicy then takes that result with the form's fields, the bucket and the current
 * time, and works in both directions: conditions must be met by the fields, and fields must be
 * named by conditions. The file's size is not tested here; the permitted range is returned for the
 * caller to apply. Nothing is kept between calls.
 */
#include "s3/auth/post_policy.h"

#include <algorithm>
#include <ctime>

#include "util/base64.h"
#include "util/json.h"
#include "util/strings.h"

namespace hollin::s3 {
namespace {

std::unexpected<S3Error> invalidPolicy(std::string_view why) {
  return s3Fail(S3ErrorCode::InvalidPolicyDocument, "Invalid Policy: " + std::string(why),
                "decodePostPolicy");
}

std::unexpected<S3Error> policyRefusal(std::string_view why) {
  return s3Fail(S3ErrorCode::AccessDenied, "Invalid according to Policy: " + std::string(why),
                "checkPostPolicy");
}

// A size bound: a JSON integer, or a string of decimal digits as some clients send.
std::optional<int64_t> sizeBound(const util::Json& value) {
  // Both 1024 and "1024" are accepted; a fraction, a boolean or null gives no bound, which makes
  // the condition invalid.
  if (value.is_number_integer()) {
    return value.get<int64_t>();
  }
  if (value.is_string()) {
    return util::parseDecimal(value.get<std::string>());
  }
  return std::nullopt;
}

S3Result<PolicyCondition> decodeCondition(const util::Json& entry) {
  PolicyCondition condition;
  // Set before any check because the refusals below quote it, and checkPostPolicy quotes it again
  // when the condition is not met.
  condition.text = util::dumpJson(entry);
  // The three-element test must precede the indexing of entry[0] to entry[2]. The caller has
  // already made sure that entry is an array.
  if (entry.size() != 3) {
    return invalidPolicy("Invalid Condition: " + condition.text);
  }
  if (!entry[0].is_string()) {
    return invalidPolicy("Invalid Condition: " + condition.text);
  }
  const std::string op = util::toLower(entry[0].get<std::string>());
  if (op == "content-length-range") {
    auto min = sizeBound(entry[1]);
    auto max = sizeBound(entry[2]);
    // Equal bounds are allowed, so a range of 10 to 10 demands a file of exactly ten bytes.
    if (!min || !max || *min < 0 || *max < *min) {
      return invalidPolicy("Invalid content-length-range: " + condition.text);
    }
    condition.kind = PolicyCondition::Kind::LengthRange;
    condition.min = *min;
    condition.max = *max;
    return condition;
  }
  if (op != "eq" && op != "starts-with") {
    return invalidPolicy("Invalid Condition: " + condition.text);
  }
  if (!entry[1].is_string() || !entry[2].is_string()) {
    return invalidPolicy("Invalid Condition: " + condition.text);
  }
  const std::string name = entry[1].get<std::string>();
  // The field must be written with its "$", and "$" alone names nothing. "$Key" is stored as "key"
  // to match the lower-case names of FormFields, while the value keeps its case.
  if (!name.starts_with('$') || name.size() < 2) {
    return invalidPolicy("Invalid Condition: " + condition.text);
  }
  condition.kind = op == "eq" ? PolicyCondition::Kind::Equals : PolicyCondition::Kind::StartsWith;
  condition.field = util::toLower(std::string_view(name).substr(1));
  condition.value = entry[2].get<std::string>();
  return condition;
}

// A Content-Type may list several types; each must begin with the prefix.
bool startsWithEach(std::string_view lowerField, std::string_view value, std::string_view prefix) {
  if (lowerField != "content-type") {
    return value.starts_with(prefix);
  }
  // With the prefix "image/", the value "image/png, image/jpeg" passes because pieces are trimmed
  // before the test, while "image/png,text/html" fails on its second piece. Without the split, the
  // first type would vouch for the rest.
  for (const auto& piece : util::split(value, ",")) {
    if (!util::trimSpace(piece).starts_with(prefix)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<int64_t> parseIso8601Utc(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fff]Z
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text.back() != 'Z') {
    return std::nullopt;
  }
  auto number = [&](size_t at, size_t len) -> std::optional<int> {
    auto parsed = util::parseDecimal(text.substr(at, len));
    // A leading sign is refused separately, so that "+5" cannot stand in for a two-digit month.
    if (!parsed || text[at] == '+' || text[at] == '-') {
      return std::nullopt;
    }
    return static_cast<int>(*parsed);
  };
  // What lies between the seconds and the closing "Z": for "2024-05-01T13:04:05.123Z", 24
  // characters long, this is the 4 characters ".123". It is checked for form and then dropped, so
  // the result is in whole seconds.
  const std::string_view fraction = text.substr(19, text.size() - 20);
  if (!fraction.empty()) {
    if (fraction.size() < 2 || fraction[0] != '.' ||
        fraction.substr(1).find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
  }
  const auto year = number(0, 4);
  const auto month = number(5, 2);
  const auto day = number(8, 2);
  const auto hour = number(11, 2);
  const auto minute = number(14, 2);
  const auto second = number(17, 2);
  // Second 60 is let through for leap seconds; timegm carries it over, so 23:59:60 becomes
  // 00:00:00 of the next day.
  if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 ||
      *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so May 2024 is stored as 124 and 4. timegm
  // reads the fields as UTC, where mktime would apply the server's time zone.
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  return static_cast<int64_t>(timegm(&tm));
}

S3Result<PostPolicy> decodePostPolicy(std::string_view base64Policy) {
  auto bytes = util::decodeBase64(util::trimSpace(base64Policy));
  if (!bytes || bytes->empty()) {
    return invalidPolicy("Policy is not base64 encoded");
  }
  auto document = util::parseJson(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!document || !document->is_object()) {
    return invalidPolicy("Policy is not a JSON object");
  }
  PostPolicy policy;
  const auto expiration = document->find("expiration");
  if (expiration == document->end() || !expiration->is_string()) {
    return invalidPolicy("Policy missing expiration.");
  }
  auto expires = parseIso8601Utc(expiration->get<std::string>());
  if (!expires) {
    return invalidPolicy("Invalid 'expiration' value: '" + expiration->get<std::string>() + "'");
  }
  policy.expiration = *expires;
  const auto conditions = document->find("conditions");
  if (conditions == document->end() || !conditions->is_array()) {
    return invalidPolicy("Policy missing conditions.");
  }
  for (const auto& entry : *conditions) {
    if (entry.is_object()) {
      // {"name": "value"}: an exact match. An empty object names nothing to match.
      if (entry.empty()) {
        return invalidPolicy("Invalid Condition: " + util::dumpJson(entry));
      }
      // An object with several members yields one condition for each: {"acl": "private", "bucket":
      // "photos"} becomes two exact matches. Names carry no "$" in this form.
      for (const auto& [name, value] : entry.items()) {
        if (!value.is_string()) {
          return invalidPolicy("Invalid Condition: " + util::dumpJson(entry));
        }
        PolicyCondition condition;
        condition.kind = PolicyCondition::Kind::Equals;
        condition.field = util::toLower(name);
        condition.value = value.get<std::string>();
        // Rebuilt from this one pair, so a refusal quotes the member that failed and not the whole
        // object.
        condition.text = util::dumpJson(util::Json::object({{name, value}}));
        policy.conditions.push_back(std::move(condition));
      }
      continue;
    }
    if (!entry.is_array()) {
      return invalidPolicy("Invalid Condition: " + util::dumpJson(entry));
    }
    auto condition = decodeCondition(entry);
    if (!condition) {
      return std::unexpected(condition.error());
    }
    policy.conditions.push_back(std::move(*condition));
  }
  return policy;
}

// Expects a name already in lower case. The version 4 fields x-amz-algorithm, x-amz-credential and
// x-amz-date are not exempt, so a policy must name them, whereas version 2's awsaccesskeyid is.
bool isExemptFormField(std::string_view lowerName) {
  return lowerName == "policy" || lowerName == "signature" || lowerName == "x-amz-signature" ||
         lowerName == "awsaccesskeyid" || lowerName == "file" ||
         lowerName.starts_with("x-ignore-") || lowerName.starts_with("x-amz-checksum-");
}

S3Result<LengthRange> checkPostPolicy(const PostPolicy& policy, const FormFields& fields,
                                      std::string_view bucket, int64_t nowUnix) {
  // The expiration second itself is already too late: a policy ending at 2024-05-01T13:04:05Z, or
  // 1714568645, is last accepted at 1714568644.
  if (nowUnix >= policy.expiration) {
    return policyRefusal("Policy expired.");
  }
  LengthRange range;
  std::map<std::string, bool, std::less<>> covered;
  for (const PolicyCondition& condition : policy.conditions) {
    if (condition.kind == PolicyCondition::Kind::LengthRange) {
      // Several ranges are intersected: 0 to 100 and 50 to 200 leave 50 to 100.
      range.min = std::max(range.min, condition.min);
      range.max = std::min(range.max, condition.max);
      continue;
    }
    covered[condition.field] = true;
    std::string_view value;
    // Compared with the bucket actually posted to, so a form field called "bucket" cannot satisfy
    // the condition by claiming another name.
    if (condition.field == "bucket") {
      value = bucket;
    } else if (auto found = fields.find(condition.field); found != fields.end()) {
      value = found->second;
    }
    // An unsent field is compared as an empty value, so a starts-with condition with an empty
    // prefix accepts any value, or none, and serves to permit the field.
    const bool met = condition.kind == PolicyCondition::Kind::Equals
                         ? value == condition.value
                         : startsWithEach(condition.field, value, condition.value);
    if (!met) {
      return policyRefusal("Policy Condition failed: " + condition.text);
    }
  }
  // The reverse check: a field the signer never mentioned, say "x-amz-meta-a", is refused, so the
  // sender cannot add settings to a signed form.
  for (const auto& [name, value] : fields) {
    if (!isExemptFormField(name) && !covered.contains(name)) {
      return policyRefusal("Extra input fields: " + name);
    }
  }
  // Ranges that do not overlap, such as 0 to 10 and 20 to 30, end as 20 to 10, which no file size
  // can meet.
  if (range.min > range.max) {
    return policyRefusal("Policy Condition failed: content-length-range");
  }
  return range;
}

}  // namespace hollin::s3
