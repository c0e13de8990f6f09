// Splits an HTTP request target into the escaped and decoded path and query that S3 code
// sees in a Request. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "s3/http_types.h"
#include "util/error.h"

namespace hollin::http {

struct RequestTarget {
  std::string rawPath;   // escaped, as received
  std::string path;      // %XX decoded; "+" stays "+"
  std::string rawQuery;  // after the first "?", still escaped
  s3::QueryMap query;
};

// Accepts an origin-form target ("/b/k?x=1") or an absolute-form one
// ("http://host/b/k?x=1"). Fails when the path holds a malformed %-escape.
Result<RequestTarget> parseRequestTarget(std::string_view target);

// Decodes "a=1&b&c=x+y" into keys with their values in order. "+" means a space; a pair with
// a malformed escape or a ";" is skipped, as are empty pieces.
s3::QueryMap parseQuery(std::string_view rawQuery);

}  // namespace hollin::http
