/*
 * Buffers travel between the shared stack and the PooledBuffer guards: borrow pulls or allocates
 * one, giveBack pushes it back. idle_ and lowWater_ are kept beside the stack in separate relaxed
 * steps, so they are estimates that guide trimming and guard no data.
 */
#include "util/buffer_pool.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace hollin::util {

PooledBuffer BufferPool::borrow() {
  std::optional<std::vector<char>> pooled = stack_.Pull();
  if (pooled) {
    noteIdle(idle_.fetch_sub(1, std::memory_order_relaxed) - 1);
  }
  if (pooled && !pooled->empty()) {
    return PooledBuffer(this, std::move(*pooled));
  }
  // Value-initialised: a fresh buffer never exposes leftover heap bytes.
  return PooledBuffer(this, std::vector<char>(kPoolBufferSize));
}

void BufferPool::noteIdle(int64_t idle) {
  int64_t low = lowWater_.load(std::memory_order_relaxed);
  // A failed exchange reloads low, so the loop ends once another thread has recorded a value as
  // small.
  while (idle < low && !lowWater_.compare_exchange_weak(low, idle, std::memory_order_relaxed)) {
  }
}

size_t BufferPool::idleCount() const {
  // A buffer can be pulled before its giver has counted it, leaving idle_ briefly negative.
  return static_cast<size_t>(std::max<int64_t>(0, idle_.load(std::memory_order_relaxed)));
}

size_t BufferPool::trimIdle() {
  // With 10 pooled at the last trim and 4 out at the peak, the low mark is 6: six are freed, four
  // stay.
  const int64_t unused =
      std::min(lowWater_.load(std::memory_order_relaxed), idle_.load(std::memory_order_relaxed));
  size_t freed = 0;
  for (int64_t i = 0; i < unused; ++i) {
    std::optional<std::vector<char>> pooled = stack_.Pull();
    if (!pooled) {
      break;
    }
    idle_.fetch_sub(1, std::memory_order_relaxed);
    ++freed;  // the buffer's memory goes as it leaves scope
  }
  lowWater_.store(idle_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  return freed;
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
    // Counted only after Push succeeds, so a throw leaves idle_ unchanged.
    pool_->idle_.fetch_add(1, std::memory_order_relaxed);
  } catch (...) {
    // Out of memory for a pool node: dropping the buffer only costs a new one later.
  }
  pool_ = nullptr;
  buffer_ = {};
}

}  // namespace hollin::util
