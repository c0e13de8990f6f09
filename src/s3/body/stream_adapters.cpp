#include "s3/body/stream_adapters.h"

#include <algorithm>

namespace hollin::s3 {

Result<size_t> LimitedInputStream::read(std::span<char> buf) {
  if (inner_ == nullptr) {
    return 0;
  }
  if (limit_ >= 0) {
    if (bytesRead_ >= limit_) {
      return 0;
    }
    auto left = static_cast<uint64_t>(limit_ - bytesRead_);
    buf = buf.first(static_cast<size_t>(std::min<uint64_t>(buf.size(), left)));
  }
  auto got = inner_->read(buf);
  if (!got) {
    error_ = got.error();
    return got;
  }
  // A reader that claims more than it was given cannot push the count past the limit.
  size_t n = std::min(*got, buf.size());
  bytesRead_ += static_cast<int64_t>(n);
  return n;
}

Result<size_t> ObservingReader::read(std::span<char> buf) {
  auto got = inner_.read(buf);
  if (got && *got > 0) {
    observer_(std::span<const char>(buf.data(), std::min(*got, buf.size())));
  }
  return got;
}

}  // namespace hollin::s3
