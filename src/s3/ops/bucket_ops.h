// Helpers of the bucket-level operations (bucket_ops.cpp), exposed for tests. Pure functions
// of their arguments and the file system; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "s3/answers/server_writer.h"

namespace hollin::s3 {

// Writes the Bucket entries of one ListBuckets page over the account's directory names and
// returns the next continuation token (empty when the list is complete).
std::string listS3BucketsImpl(ServerWriter& out, std::vector<std::string> names,
                              const std::string& accountPath, std::string_view prefix,
                              int64_t pageSize, std::string_view continuationToken);

// True while a listing of the bucket would show an object (a file or a folder object, in
// any layer), or a folder of it cannot be read. Open multipart uploads are no objects.
bool bucketHoldsObjects(const std::string& bucketPath);

}  // namespace hollin::s3
