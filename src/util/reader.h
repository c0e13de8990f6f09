// A byte source read in pieces: request bodies, files, pipes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

#include "util/error.h"

namespace hollin::util {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes into buf; 0 means the end. An error means the source
  // could not be read whole (peer gone, time-out, bad framing, a check failed).
  virtual Result<size_t> read(std::span<char> buf) = 0;
};

// Reads bytes held in memory (not owned; they must outlive the reader).
class SpanReader final : public Reader {
 public:
  explicit SpanReader(std::span<const char> data) : data_(data) {}
  Result<size_t> read(std::span<char> buf) override {
    const size_t n = std::min(buf.size(), data_.size());
    std::copy_n(data_.data(), n, buf.data());
    data_ = data_.subspan(n);
    return n;
  }

 private:
  std::span<const char> data_;
};

}  // namespace hollin::util
