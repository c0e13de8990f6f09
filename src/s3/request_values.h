// Values read from a request: the S3 sub-resource, bucket names and item counts checked.
// Pure functions over the request's query and path; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "s3/http_types.h"
#include "util/error.h"

namespace hollin::s3 {

// The query keys, lower-cased, that S3 defines as sub-resources: each names what a request
// does to its bucket or object ("lifecycle", "legal-hold"...), whatever its value.
const std::vector<std::string_view>& s3SubResourceNames();

// The sub-resource of a request, lower-cased: the first query key (in the query's order) that
// S3 defines as one (s3SubResourceNames), else the first key that has no "-", is not marker,
// prefix, delimiter or partnumber (any case) and has no value or an empty first value; empty
// when none.
std::string getS3SubResource(const QueryMap& query);

// Whether a request may address a bucket of this name: 3 to 63 bytes of lower-case
// letters, digits, "-" and ".", without "..". Buckets made before the rules for new names
// stay reachable under it. Fails with the rule broken as the message.
Status validateBucketName(std::string_view name);

// Whether a bucket of this name may be created, by S3's rules for new buckets: what
// validateBucketName accepts, beginning and ending with a letter or digit, without ".-" or
// "-.", not shaped like an IP address (four dot-separated runs of digits), without the
// prefix "xn--" and the suffixes "-s3alias" and "--ol-s3". Fails with the rule broken as the
// message.
Status validateNewBucketName(std::string_view name);

// An item count from a query value: maximum for an empty text; fails for a text that is
// not a decimal integer ("Invalid %s parameter in %s: \"%s\"") or is negative ("%s
// parameter in %s must not be negative: (%d)"); a value above a positive maximum gives the
// maximum (0: no maximum).
Result<int64_t> validateS3ItemCount(std::string_view text, int64_t maximum,
                                    std::string_view endpoint, std::string_view attrName);

}  // namespace hollin::s3
