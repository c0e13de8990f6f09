// A lock-free last-in-first-out stack, the base of the object pools shared by all request tasks.
// Push and Pull are safe from any number of threads at once; construction and destruction are
// not (no other thread may use the stack then).
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

namespace hollin::util {

// Node reclamation: a node is never freed while the stack lives. Nodes sit in chunks that never
// move (chunk k holds kFirstChunk << k nodes), are named by a 32-bit index, and a pulled node
// goes onto an internal free list from which the next Push takes it. Both tops are one 64-bit
// word: the index in the low half and a version tag in the high half, changed by every
// successful compare-and-swap. So:
//  - no use-after-free: a stale reader can only read a node's atomic `next` field, which lives
//    as long as the stack;
//  - no ABA: a top that was pulled and pushed back between a reader's load and its swap carries
//    another tag, so the swap fails and the reader starts again. (The tag would have to wrap
//    through 2^32 successful swaps while one reader is suspended for that to go wrong.)
// A value is moved into its node by Push and moved out by the one Pull whose swap succeeded;
// no other thread ever touches a node's value.
template <class T>
class LocklessLinkedStack {
 public:
  LocklessLinkedStack() = default;
  LocklessLinkedStack(const LocklessLinkedStack&) = delete;
  LocklessLinkedStack& operator=(const LocklessLinkedStack&) = delete;

  ~LocklessLinkedStack() {
    for (auto& chunk : chunks_) {
      delete[] chunk.load(std::memory_order_acquire);
    }
  }

  // Puts the value on top. Lock-free; safe from any thread.
  // Throws std::bad_alloc when a new chunk of nodes cannot be allocated, std::length_error
  // when the stack would need more than 2^32 - 1 nodes, or what moving T throws.
  void Push(T value) {
    uint32_t index = takeNode();
    Link& link = linkAt(index);
    try {
      link.value.emplace(std::move(value));
    } catch (...) {
      pushIndex(free_, index);  // keep the node for the next Push
      throw;
    }
    pushIndex(top_, index);
  }

  // Takes the top value off, or returns nothing when the stack is empty. Lock-free; safe from
  // any thread. Each pushed value is returned by exactly one Pull.
  std::optional<T> Pull() {
    std::optional<uint32_t> index = pullIndex(top_);
    if (!index) {
      return std::nullopt;
    }
    Link& link = linkAt(*index);
    std::optional<T> value(std::in_place, std::move(*link.value));
    link.value.reset();
    pushIndex(free_, *index);
    return value;
  }

 private:
  struct Link {
    std::optional<T> value;
    // Index of the node below; read by stale readers while the node is reused, hence atomic.
    std::atomic<uint32_t> next{kNone};
  };

  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr uint32_t kFirstChunk = 64;
  // Enough chunks to name every index below kNone.
  static constexpr size_t kChunkCount = 27;
  static_assert(std::atomic<uint64_t>::is_always_lock_free);

  static constexpr uint64_t pack(uint32_t index, uint32_t tag) {
    return (static_cast<uint64_t>(tag) << 32) | index;
  }
  static constexpr uint32_t indexOf(uint64_t word) { return static_cast<uint32_t>(word); }
  static constexpr uint32_t tagOf(uint64_t word) { return static_cast<uint32_t>(word >> 32); }

  // Chunk k covers indices [kFirstChunk * (2^k - 1), kFirstChunk * (2^(k+1) - 1)).
  static constexpr size_t chunkOf(uint32_t index) {
    return std::bit_width(static_cast<uint64_t>(index) / kFirstChunk + 1) - 1;
  }
  static constexpr uint64_t chunkStart(size_t chunk) {
    return static_cast<uint64_t>(kFirstChunk) * ((uint64_t{1} << chunk) - 1);
  }

  Link& linkAt(uint32_t index) {
    size_t chunk = chunkOf(index);
    // The index came from a top word or from ensureChunk, both ordered after the chunk's
    // publication, so the pointer is set.
    Link* links = chunks_[chunk].load(std::memory_order_acquire);
    return links[index - chunkStart(chunk)];
  }

  void ensureChunk(uint32_t index) {
    size_t chunk = chunkOf(index);
    if (chunks_[chunk].load(std::memory_order_acquire) != nullptr) {
      return;
    }
    auto fresh = std::make_unique<Link[]>(static_cast<size_t>(kFirstChunk) << chunk);
    Link* expected = nullptr;
    if (chunks_[chunk].compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel,
                                               std::memory_order_acquire)) {
      fresh.release();
    }
  }

  uint32_t takeNode() {
    if (std::optional<uint32_t> reused = pullIndex(free_)) {
      return *reused;
    }
    uint32_t index = nextFresh_.fetch_add(1, std::memory_order_relaxed);
    if (index == kNone) {
      nextFresh_.store(kNone, std::memory_order_relaxed);
      throw std::length_error("LocklessLinkedStack: too many nodes");
    }
    ensureChunk(index);
    return index;
  }

  void pushIndex(std::atomic<uint64_t>& top, uint32_t index) {
    Link& link = linkAt(index);
    uint64_t old = top.load(std::memory_order_relaxed);
    while (true) {
      link.next.store(indexOf(old), std::memory_order_relaxed);
      // Release publishes the node's value and next to the puller that acquires this word.
      if (top.compare_exchange_weak(old, pack(index, tagOf(old) + 1), std::memory_order_release,
                                    std::memory_order_relaxed)) {
        return;
      }
    }
  }

  std::optional<uint32_t> pullIndex(std::atomic<uint64_t>& top) {
    uint64_t old = top.load(std::memory_order_acquire);
    while (true) {
      uint32_t index = indexOf(old);
      if (index == kNone) {
        return std::nullopt;
      }
      // May be stale if the node was pulled and reused meanwhile; the tag makes the swap fail.
      uint32_t next = linkAt(index).next.load(std::memory_order_relaxed);
      if (top.compare_exchange_weak(old, pack(next, tagOf(old) + 1), std::memory_order_acquire,
                                    std::memory_order_acquire)) {
        return index;
      }
    }
  }

  std::atomic<uint64_t> top_{pack(kNone, 0)};
  std::atomic<uint64_t> free_{pack(kNone, 0)};
  std::atomic<uint32_t> nextFresh_{0};
  std::atomic<Link*> chunks_[kChunkCount] = {};
};

}  // namespace hollin::util
