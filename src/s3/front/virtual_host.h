// Virtual-hosted-style addressing: a request whose Host is "<bucket>.<domain>" addresses that
// bucket, and its path is the key. The request is rewritten to path style for the router;
// version-4 signatures still see the path as sent (Request::virtualBucket).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "s3/http_types.h"

namespace hollin::s3 {

// The domains of a comma-separated list, lower-cased, blanks and empty entries dropped.
std::vector<std::string> parseVirtualHostDomains(std::string_view list);

// The bucket that host names under one of domains ("b.s3.example.test:9000" under
// "s3.example.test" gives "b"); empty for the bare domain, IP addresses and other hosts.
std::string bucketFromHost(std::string_view host, const std::vector<std::string>& domains);

// When the request's host names a bucket, prefixes "/" + bucket to its paths and target and
// sets virtualBucket. Returns whether it did.
bool applyVirtualHost(Request& request, const std::vector<std::string>& domains);

}  // namespace hollin::s3
