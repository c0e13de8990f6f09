// The pool of 1 MiB scratch buffers that request bodies, answers and stream copies borrow.
// BufferPool is safe from any number of threads; one PooledBuffer belongs to one task.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/lockless_stack.h"

namespace hollin::util {

inline constexpr size_t kPoolBufferSize = 1048576;

class PooledBuffer;

// Never blocks and never limits how many buffers exist: when the pool is empty a new buffer is
// made, and every buffer given back stays pooled until borrowed again or trimmed. Buffers are
// not cleared between users.
class BufferPool {
 public:
  // Borrows a buffer of kPoolBufferSize bytes (pooled, or new when the pool has none); the
  // guard gives it back when it goes out of scope. The pool must outlive the guard.
  // Safe from any thread.
  [[nodiscard]] PooledBuffer borrow();

  // Frees the buffers that no borrower needed since the last call (as many as the fewest
  // that sat pooled meanwhile), so that the buffers of a burst go back to the system once the
  // burst is over, while those a steady load keeps using stay. Returns how many it freed.
  // Safe from any thread; meant for one periodic caller.
  size_t trimIdle();

  // Buffers pooled now (by borrow and give-back; the stack's own users are not counted).
  size_t idleCount() const;

  // The stack itself, for code that pushes and pulls buffers by hand.
  LocklessLinkedStack<std::vector<char>>& stack() { return stack_; }

 private:
  friend class PooledBuffer;
  void noteIdle(int64_t idle);
  LocklessLinkedStack<std::vector<char>> stack_;
  std::atomic<int64_t> idle_{0};
  // The fewest buffers pooled at any moment since the last trim.
  std::atomic<int64_t> lowWater_{0};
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
