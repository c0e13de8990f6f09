// Website publications: unauthenticated reads of published folders and of a read-only S3
// view beside them. Safe from any thread.
#pragma once

#include "s3/answers/server_writer.h"
#include "s3/http_types.h"
#include "s3/larder.h"

namespace hollin::s3 {

// Answers the request when its path belongs to a live publication; returns whether it did.
bool servePublication(Larder& larder, ServerWriter& out, Request& request, const QueryMap& query);

// Whether the first 16 bytes of the file hold anything but tabs, line ends and printable
// ASCII; undecided is the answer for a shorter file. Reads with pread, so the offset stays.
bool determineBinaryFile(int fd, bool undecided);

// Adds the source's first value of name to query when it is not empty.
void maybeAddFromGetter(QueryMap& query, const QueryMap& source, std::string_view name);

}  // namespace hollin::s3
