// A bucket's cross-origin rules: the CORSConfiguration document, its record file in the bucket
// folder (beside the layers, so no object key can reach it) and the matching of browser
// requests. Pure functions apart from the file access; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "s3/answers/s3_errors.h"
#include "s3/http_types.h"
#include "util/error.h"

namespace hollin::s3 {

struct CorsRule {
  std::string id;
  std::vector<std::string> allowedOrigins;  // each with at most one "*"
  std::vector<std::string> allowedMethods;  // GET, PUT, POST, DELETE, HEAD
  std::vector<std::string> allowedHeaders;  // each with at most one "*"
  std::vector<std::string> exposeHeaders;
  int64_t maxAgeSeconds = -1;  // -1: not set
};

struct CorsConfiguration {
  std::vector<CorsRule> rules;
};

// The record file in the bucket folder; not a layer, so never an object.
inline constexpr std::string_view kCorsFileName = "hollin-cors.json";
// The longest PutBucketCors body accepted, and the most rules.
inline constexpr int64_t kMaxCorsBodyBytes = 64 * 1024;
inline constexpr size_t kMaxCorsRules = 100;

// True when text matches pattern, where one "*" in pattern stands for any run of characters.
bool corsWildcardMatch(std::string_view pattern, std::string_view text);

// Parses and checks a CORSConfiguration document: MalformedXML when it is not one or has no
// rule, InvalidRequest for a rule without origin or method, an unknown method, more than one
// "*" in an origin or header, or a negative or non-numeric MaxAgeSeconds.
S3Result<CorsConfiguration> parseCorsXml(std::string_view xml);

// The document GetBucketCors answers (without the XML prologue).
std::string corsToXml(const CorsConfiguration& config);

// The record file's text and back.
std::string corsToJson(const CorsConfiguration& config);
Result<CorsConfiguration> corsFromJson(std::string_view text);

// The first rule that allows origin with method and every one of requestHeaders (compared
// without case); null when none does.
const CorsRule* matchCorsRule(const CorsConfiguration& config, std::string_view origin,
                              std::string_view method,
                              const std::vector<std::string>& requestHeaders = {});

// The comma-separated names of Access-Control-Request-Headers, trimmed, lower-cased.
std::vector<std::string> splitHeaderList(std::string_view list);

// The bucket's rules; nothing when it has none. bucketMount is the bucket folder.
Result<std::optional<CorsConfiguration>> loadBucketCors(const std::string& bucketMount);
Status storeBucketCors(const std::string& bucketMount, const CorsConfiguration& config);
// Succeeds also when there were no rules.
Status removeBucketCors(const std::string& bucketMount);

// Sets the answer headers of a browser's actual request that rule allows.
void addCorsAnswerHeaders(HeaderMap& headers, const CorsRule& rule, std::string_view origin);

}  // namespace hollin::s3
