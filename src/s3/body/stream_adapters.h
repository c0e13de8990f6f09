// A reader that stops after a number of bytes. Each belongs to one task.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "util/error.h"
#include "util/reader.h"

namespace hollin::s3 {

// Reads at most limit bytes of inner; a negative limit reads inner to its end.
class LimitedInputStream final : public util::Reader {
 public:
  LimitedInputStream() = default;
  LimitedInputStream(util::Reader* inner, int64_t limit) : inner_(inner), limit_(limit) {}

  // The end once limit bytes were read (or at once without inner); an error of inner is kept
  // in error() and returned.
  Result<size_t> read(std::span<char> buf) override;
  // inner is not owned; closing only detaches it, so later reads report the end.
  void close() { inner_ = nullptr; }

  int64_t bytesRead() const { return bytesRead_; }
  // The first failure of inner, if any.
  const std::optional<hollin::Error>& error() const { return error_; }

 private:
  util::Reader* inner_ = nullptr;
  int64_t limit_ = -1;
  int64_t bytesRead_ = 0;
  std::optional<hollin::Error> error_;
};

}  // namespace hollin::s3
