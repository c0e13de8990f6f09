// Request bodies in the aws-chunked framing, built the way a client builds them.
#pragma once

#include <string>
#include <vector>

#include "s3/body/aws_chunked.h"

namespace hollin::testing {

// Chunk headers without signatures, the final empty chunk, the trailer lines (each ending in
// "\r\n") and the closing blank line.
std::string unsignedChunked(const std::vector<std::string>& chunks,
                            const std::string& trailer = "");

// A signed streaming body: each chunk signed over the previous signature, starting from the
// seed; trailers, when given, are signed after the final chunk.
std::string signedChunked(const s3::ChunkSigningInputs& in, std::vector<std::string> chunks,
                          const std::vector<s3::TrailerLine>& trailers = {});

}  // namespace hollin::testing
