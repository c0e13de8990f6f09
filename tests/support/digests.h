// Digests of test data, as the store and the S3 answers spell them.
#pragma once

#include <string>
#include <string_view>

namespace hollin::testing {

// The MD5 of `data` in lower-case hex: an ETag.
std::string md5Hex(std::string_view data);

// The `algorithm` ("sha256", "crc32c", ...) of `data` in base64: an x-amz-checksum value.
std::string checksumOf(std::string_view algorithm, std::string_view data);

}  // namespace hollin::testing
