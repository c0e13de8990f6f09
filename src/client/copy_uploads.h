// What the transfer workers of one copy share for their uploads: a bounded pool of memory
// for the bytes between download and upload, and a few sender threads that upload whatever
// the workers hand over. Several parts of one large object are then in flight at once, and
// a worker goes on downloading while its last objects are still being sent.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "util/error.h"
#include "util/reader.h"

namespace hollin::client {

// The unit the pool hands out: small objects take few, a 5 MiB part twenty.
inline constexpr size_t kCopyChunkSize = 256 * 1024;

// At most `limit` chunks in use at a time, made as needed and kept for reuse, so a long copy
// allocates no memory after its first parts. One request larger than the whole pool is let
// through alone (parts of objects too large for 10,000 parts of the usual size).
class CopyChunkPool {
 public:
  explicit CopyChunkPool(size_t limit) : limit_(limit) {}
  ~CopyChunkPool();
  CopyChunkPool(const CopyChunkPool&) = delete;
  CopyChunkPool& operator=(const CopyChunkPool&) = delete;

  // Waits, first come first served, until `count` chunks are free.
  std::vector<char*> acquire(size_t count);
  void release(std::vector<char*>& chunks);

  size_t limit() const { return limit_; }
  size_t inUse() const;

 private:
  const size_t limit_;
  mutable std::mutex mtx_;
  std::condition_variable cv_;
  std::vector<char*> free_;
  size_t inUse_ = 0;
  uint64_t nextTicket_ = 0;
  uint64_t serving_ = 0;
};

// Bytes held in chunks of a pool, given back when the buffer goes away.
class CopyBuffer {
 public:
  CopyBuffer() = default;
  CopyBuffer(CopyChunkPool& pool, size_t capacity);
  ~CopyBuffer() { reset(); }
  CopyBuffer(CopyBuffer&& other) noexcept;
  CopyBuffer& operator=(CopyBuffer&& other) noexcept;

  // Appends up to the capacity; returns how many bytes were taken.
  size_t append(std::span<const char> data);
  size_t size() const { return size_; }
  size_t capacity() const { return chunks_.size() * kCopyChunkSize; }
  bool holdsChunks() const { return !chunks_.empty(); }
  void reset();

  // Reads the bytes from the start, chunk by chunk.
  class Reader final : public util::Reader {
   public:
    explicit Reader(const CopyBuffer& buffer) : buffer_(buffer) {}
    Result<size_t> read(std::span<char> out) override;

   private:
    const CopyBuffer& buffer_;
    size_t position_ = 0;
  };

 private:
  CopyChunkPool* pool_ = nullptr;
  std::vector<char*> chunks_;
  size_t size_ = 0;
};

// Runs tasks on a fixed number of threads in the order they were handed over. The
// destructor runs what is still queued and joins the threads.
class CopySenders {
 public:
  explicit CopySenders(int threads);
  ~CopySenders();
  CopySenders(const CopySenders&) = delete;
  CopySenders& operator=(const CopySenders&) = delete;

  void submit(std::move_only_function<void()> task);

 private:
  void loop();

  std::mutex mtx_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> tasks_;
  bool quit_ = false;
  std::vector<std::jthread> threads_;
};

// The pool and the senders of one copy, with the first upload error any of them met.
struct CopyUploads {
  CopyUploads(size_t chunkLimit, int senders) : pool(chunkLimit), senders(senders) {}

  // Remembers the first error; later ones are dropped.
  void failed(const Error& error);
  // The first error, if any.
  Status firstError();

  CopyChunkPool pool;
  std::mutex mtx;
  std::optional<Error> error;
  CopySenders senders;  // last: its threads stop before the rest goes away
};

}  // namespace hollin::client
