// How a failed store step of an object write is answered, shared by puts and copies.
#pragma once

#include <expected>
#include <string>

#include "s3/answers/s3_errors.h"
#include "util/error.h"

namespace hollin::s3 {

// A store failure of one write step: what its errno tells, else the step's own code; the
// store's own trouble (a full or failing disk) stays InternalError.
std::unexpected<S3Error> storeFailure(const Error& err, S3ErrorCode stepCode, std::string step);

// The staging folder could not take a file: ENOENT means the bucket itself went away since it
// was looked up (another server sharing the store deleted it).
std::unexpected<S3Error> stagingFailure(const Error& err, S3ErrorCode stepCode);

}  // namespace hollin::s3
