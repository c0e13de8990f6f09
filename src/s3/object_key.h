// The one check of an object key as it enters an S3 operation, before anything is read or
// written for it: the store's rules (store/object_key.h) answered with S3's codes.
#pragma once

#include <string>
#include <string_view>

#include "s3/answers/s3_errors.h"
#include "store/object_key.h"

namespace hollin::s3 {

// KeyTooLongError for a key over 1,024 bytes or with a part over 255 bytes, InvalidURI for a
// key to be written that is not valid UTF-8, InvalidArgument for any other key the store
// cannot keep as its own path (empty, "/" first, an empty, "." or ".." part); the message says
// why. The failure names `step`.
S3Status validateS3ObjectKey(std::string_view key, store::KeyUse use, std::string step);

}  // namespace hollin::s3
