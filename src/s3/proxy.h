// Request proxying: an account whose records name a proxy has every request forwarded,
// re-signed with the proxy's keys. Runs on the request's task.
#pragma once

#include <string_view>

#include "accounts/larder_access.h"
#include "s3/http_types.h"
#include "s3/larder.h"
#include "util/error.h"

namespace hollin::s3 {

// Forwards the request to remote (its URL, access key and secret) for the location and
// copies the answer to out. Fails when the remote could not be reached.
Status proxyThisRequest(Larder& larder, ResponseWriter& out, const accounts::Remote& remote,
                        std::string_view location, Request& request);

}  // namespace hollin::s3
