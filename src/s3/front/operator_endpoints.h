// Answers for load balancers, orchestrators and scrapers at paths no bucket name can take
// (the bucket "-" is too short to be valid): liveness, readiness and metrics. They sit in front of
// the S3 router and need no S3 signature.
#pragma once

#include <string_view>

#include "s3/http_types.h"
#include "store/store_source.h"
#include "util/error.h"

namespace hollin::s3 {

struct Larder;

// Every path under this prefix belongs to the operator endpoints.
inline constexpr std::string_view kOperatorPrefix = "/-/";
inline constexpr std::string_view kLivenessPath = "/-/healthz";
inline constexpr std::string_view kReadinessPath = "/-/readyz";
inline constexpr std::string_view kMetricsPath = "/-/metrics";

// Whether the request's path is under kOperatorPrefix.
bool isOperatorPath(const Request& request);

// True when the request's path is under kOperatorPrefix; it has then been answered.
bool serveOperatorEndpoint(Larder& larder, ResponseWriter& writer, Request& request);

// Succeeds when the store's top folder exists and a file can be created in it (the file is
// removed at once).
Status probeStoreWritable(const store::StoreSource& source);

// True when authorization is "Bearer " followed by exactly token; compared in constant time.
bool bearerTokenMatches(std::string_view authorization, std::string_view token);

}  // namespace hollin::s3
