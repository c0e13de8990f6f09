// A byte source for tests: a text handed out in reads of at most a given size, so framing is
// exercised across read boundaries, and at its end optionally a failure or an exception.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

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

}  // namespace hollin::testing
