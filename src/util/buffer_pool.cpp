#include "util/buffer_pool.h"

#include <memory>
#include <utility>

namespace hollin::util {

PooledBuffer BufferPool::borrow() {
  std::optional<std::vector<char>> pooled = stack_.Pull();
  if (pooled && !pooled->empty()) {
    return PooledBuffer(this, std::move(*pooled));
  }
  // Value-initialised: a fresh buffer never exposes leftover heap bytes.
  return PooledBuffer(this, std::vector<char>(kPoolBufferSize));
}

PooledBuffer::PooledBuffer(PooledBuffer&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), buffer_(std::move(other.buffer_)) {}

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept {
  if (this != &other) {
    giveBack();
    pool_ = std::exchange(other.pool_, nullptr);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

PooledBuffer::~PooledBuffer() { giveBack(); }

void PooledBuffer::giveBack() noexcept {
  if (pool_ == nullptr || buffer_.empty()) {
    return;
  }
  try {
    pool_->stack_.Push(std::move(buffer_));
  } catch (...) {
    // Out of memory for a pool node: dropping the buffer only costs a new one later.
  }
  pool_ = nullptr;
  buffer_ = {};
}

}  // namespace hollin::util
