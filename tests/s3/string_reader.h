// A request body for tests: a text handed out in reads of at most a given size, so framing
// is exercised across read boundaries.
#pragma once

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "util/reader.h"

namespace hollin::s3::testing {

// Hands out a text in reads of at most `piece` bytes.
class StringReader final : public util::Reader {
 public:
  explicit StringReader(std::string text, size_t piece = std::numeric_limits<size_t>::max())
      : text_(std::move(text)), piece_(piece) {}
  Result<size_t> read(std::span<char> buf) override {
    const size_t n = std::min({buf.size(), piece_, text_.size() - pos_});
    std::memcpy(buf.data(), text_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // How many bytes have been read so far.
  size_t consumed() const { return pos_; }

 private:
  std::string text_;
  size_t piece_;
  size_t pos_ = 0;
};

}  // namespace hollin::s3::testing
