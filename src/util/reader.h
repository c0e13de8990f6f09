// A byte source read in pieces: request bodies, files, pipes.
#pragma once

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

}  // namespace hollin::util
