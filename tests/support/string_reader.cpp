/*
 * Request bodies read from memory in chosen piece sizes, with an optional failure at the end.
 */
#include "support/string_reader.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace hollin::testing {

Result<size_t> StringReader::read(std::span<char> buf) {
  ++reads;
  // Failures come only after the whole text was delivered; throwing wins over failing.
  if (pos_ == text_.size()) {
    if (throwAtEnd_) {
      throw std::runtime_error("reader blew up");
    }
    if (failAtEnd_) {
      return fail("connection reset");
    }
    return 0;
  }
  const size_t n = std::min({buf.size(), piece_, text_.size() - pos_});
  std::memcpy(buf.data(), text_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<size_t> PieceReader::read(std::span<char> buf) {
  size_t piece = buf.size();
  if (!pieces_.empty()) {
    // Sizes repeat in a cycle, and 0 counts as 1: {0, 3} reads 1, 3, 1, 3.
    piece = std::max<size_t>(1, pieces_[next_++ % pieces_.size()]);
  }
  const size_t n = std::min({piece, buf.size(), text_.size()});
  std::copy_n(text_.data(), n, buf.data());
  text_.remove_prefix(n);
  return n;
}

}  // namespace hollin::testing
