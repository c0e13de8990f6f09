#include "s3/stream_adapters.h"

#include <algorithm>

namespace hollin::s3 {

Result<size_t> LimitedInputStream::read(std::span<char> buf) {
  if (Inner == nullptr) {
    return 0;
  }
  if (Limit >= 0) {
    if (BytesRead >= Limit) {
      return 0;
    }
    auto left = static_cast<uint64_t>(Limit - BytesRead);
    buf = buf.first(static_cast<size_t>(std::min<uint64_t>(buf.size(), left)));
  }
  auto got = Inner->read(buf);
  if (!got) {
    Error = got.error();
    return got;
  }
  // A reader that claims more than it was given cannot push the count past the limit.
  size_t n = std::min(*got, buf.size());
  BytesRead += static_cast<int64_t>(n);
  return n;
}

Result<size_t> WrappedReadCloser::read(std::span<char> buf) {
  if (inner == nullptr) {
    return 0;
  }
  auto got = inner->read(buf);
  if (got && *got > 0 && onChunk) {
    onChunk(std::span<const char>(buf.data(), std::min(*got, buf.size())));
  }
  return got;
}

}  // namespace hollin::s3
