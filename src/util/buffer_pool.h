// The pool of 1 MiB scratch buffers that request bodies, answers and stream copies borrow.
// BufferPool is safe from any number of threads; one PooledBuffer belongs to one task.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "util/lockless_stack.h"

namespace hollin::util {

inline constexpr size_t kPoolBufferSize = 1048576;

class PooledBuffer;

// Never blocks and never limits how many buffers exist: when the pool is empty a new buffer is
// made, and every buffer given back stays pooled until borrowed again. Buffers are not cleared
// between users.
class BufferPool {
 public:
  // Borrows a buffer of kPoolBufferSize bytes (pooled, or new when the pool has none); the
  // guard gives it back when it goes out of scope. The pool must outlive the guard.
  // Safe from any thread.
  [[nodiscard]] PooledBuffer borrow();

  // The stack itself, for code that pushes and pulls buffers by hand.
  LocklessLinkedStack<std::vector<char>>& stack() { return stack_; }

 private:
  friend class PooledBuffer;
  LocklessLinkedStack<std::vector<char>> stack_;
};

// A borrowed buffer, given back to its pool on every way out of the scope that holds it.
// Move-only; its content is garbage left by earlier users.
class PooledBuffer {
 public:
  PooledBuffer(PooledBuffer&& other) noexcept;
  PooledBuffer& operator=(PooledBuffer&& other) noexcept;
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer();

  std::span<char> span() { return buffer_; }
  char* data() { return buffer_.data(); }
  size_t size() const { return buffer_.size(); }

 private:
  friend class BufferPool;
  PooledBuffer(BufferPool* pool, std::vector<char> buffer)
      : pool_(pool), buffer_(std::move(buffer)) {}
  void giveBack() noexcept;

  BufferPool* pool_ = nullptr;
  std::vector<char> buffer_;
};

}  // namespace hollin::util
