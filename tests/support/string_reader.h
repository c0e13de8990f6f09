// Byte sources for tests: a text handed out in reads of at most a given size, so framing is
// exercised across read boundaries, and at its end optionally a failure or an exception; and a
// text handed out in reads of cycling sizes.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "util/reader.h"

namespace hollin::testing {

class StringReader final : public util::Reader {
 public:
  explicit StringReader(std::string text, size_t piece = std::numeric_limits<size_t>::max(),
                        bool failAtEnd = false, bool throwAtEnd = false)
      : text_(std::move(text)), piece_(piece), failAtEnd_(failAtEnd), throwAtEnd_(throwAtEnd) {}

  Result<size_t> read(std::span<char> buf) override;

  // How many bytes have been handed out so far.
  size_t consumed() const { return pos_; }

  int reads = 0;

 private:
  std::string text_;
  size_t piece_;
  bool failAtEnd_;
  bool throwAtEnd_;
  size_t pos_ = 0;
};

// Hands out `text` in reads whose sizes cycle through `pieces` (a size of 0 counts as 1), so
// framing and token state are crossed at every position. The text must outlive the reader.
class PieceReader final : public util::Reader {
 public:
  PieceReader(std::string_view text, std::vector<size_t> pieces)
      : text_(text), pieces_(std::move(pieces)) {}
  Result<size_t> read(std::span<char> buf) override;

 private:
  std::string_view text_;
  std::vector<size_t> pieces_;
  size_t next_ = 0;
};

}  // namespace hollin::testing
