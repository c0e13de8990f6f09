// The shared read path of GetObject and HeadObject: open the object, apply the conditional
// headers, pick the bytes (whole object, one part of a multipart object, a range of either),
// send the headers and stream the bytes. Runs on the request's task; keeps no state.
#pragma once

#include <cstdint>
#include <string_view>

#include "accounts/larder_access.h"
#include "s3/answers/s3_errors.h"
#include "s3/http_types.h"
#include "s3/larder.h"
#include "util/error.h"

namespace hollin::s3 {

// The store's own metadata keys begin with this and are never sent to clients.
inline constexpr std::string_view kHollinKeyPrefix = "hollin-";

// Reads `key` from the bucket directory `bucketDir` into `out` (NoSuchBucket when that folder
// is missing, looked at only when no object opens): on success the headers, the
// status (206 with a Range header, else 200) and, with sendBody, the selected bytes through
// out.sendFile. On a failure before the status, nothing is sent except the "ETag" header of
// a failed condition; the failure is left to answer. A body that fails after the status
// comes back marked answered. Query "partNumber" selects one part.
S3Status getS3ObjectImpl(Larder& larder, ResponseWriter& out, const accounts::LarderAccess& account,
                         const Request& request, const QueryMap& query, std::string_view bucketDir,
                         bool sendBody, std::string_view key);

// Go-style canonical header case: "content-disposition" -> "Content-Disposition"; names with
// characters outside the header token set are kept as they are.
std::string canonicalHeaderName(std::string_view name);

}  // namespace hollin::s3
