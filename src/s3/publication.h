// Website publications: unauthenticated reads of published folders and of a read-only S3
// view beside them. Safe from any thread.
#pragma once

#include "s3/answers/server_writer.h"
#include "s3/http_types.h"
#include "s3/larder.h"

namespace hollin::s3 {

// Answers the request when its path belongs to a live publication; returns whether it did.
bool servePublication(Larder& larder, ServerWriter& out, Request& request, const QueryMap& query);

}  // namespace hollin::s3
