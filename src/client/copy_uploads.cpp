/*
 * Carries bytes from downloads to uploads within a fixed memory budget. A worker fills a
 * CopyBuffer with chunks from the pool and submits a task to the senders; once the buffer is reset
 * or destroyed, its chunks return to the pool and waiting workers go on. The pool must outlive its
 * buffers.
 */
#include "client/copy_uploads.h"

#include <algorithm>
#include <utility>

namespace hollin::client {

CopyChunkPool::~CopyChunkPool() {
  for (char* chunk : free_) {
    delete[] chunk;
  }
}

std::vector<char*> CopyChunkPool::acquire(size_t count) {
  std::unique_lock lock(mtx_);
  const uint64_t ticket = nextTicket_++;
  // Only the holder of the current ticket may pass, so small requests cannot keep overtaking a
  // large one. The inUse_ == 0 case admits a request above the limit, which could otherwise never
  // be met.
  cv_.wait(lock, [&] { return serving_ == ticket && (inUse_ + count <= limit_ || inUse_ == 0); });
  ++serving_;
  inUse_ += count;
  std::vector<char*> chunks;
  chunks.reserve(count);
  while (chunks.size() < count && !free_.empty()) {
    chunks.push_back(free_.back());
    free_.pop_back();
  }
  lock.unlock();
  // Wakes all waiters because only one holds the next ticket, and notify_one might pick another.
  cv_.notify_all();
  // Left uninitialised: pages are touched only as bytes arrive.
  while (chunks.size() < count) {
    // Allocated outside the lock; inUse_ already counts these chunks, so the limit holds
    // meanwhile.
    chunks.push_back(new char[kCopyChunkSize]);
  }
  return chunks;
}

void CopyChunkPool::release(std::vector<char*>& chunks) {
  if (chunks.empty()) {
    return;
  }
  {
    std::lock_guard lock(mtx_);
    // Subtracted first so the test below sees the room left: with limit 4 and 6 chunks coming back
    // to an idle, empty pool, 4 are kept and 2 deleted.
    inUse_ -= chunks.size();
    for (char* chunk : chunks) {
      // Chunks beyond the limit were lent to one oversized request: not kept.
      if (free_.size() + inUse_ < limit_) {
        free_.push_back(chunk);
      } else {
        delete[] chunk;
      }
    }
  }
  chunks.clear();
  cv_.notify_all();
}

size_t CopyChunkPool::inUse() const {
  std::lock_guard lock(mtx_);
  return inUse_;
}

// Rounds up to whole chunks: 300 KiB takes 2 chunks, and capacity() then reports 512 KiB.
CopyBuffer::CopyBuffer(CopyChunkPool& pool, size_t capacity)
    : pool_(&pool), chunks_(pool.acquire((capacity + kCopyChunkSize - 1) / kCopyChunkSize)) {}

CopyBuffer::CopyBuffer(CopyBuffer&& other) noexcept
    : pool_(other.pool_), chunks_(std::move(other.chunks_)), size_(std::exchange(other.size_, 0)) {
  other.chunks_.clear();
}

CopyBuffer& CopyBuffer::operator=(CopyBuffer&& other) noexcept {
  if (this != &other) {
    // Give back the chunks held so far; overwriting them would leak memory and leave inUse_ too
    // high for good.
    reset();
    pool_ = other.pool_;
    chunks_ = std::move(other.chunks_);
    other.chunks_.clear();
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void CopyBuffer::reset() {
  if (pool_ != nullptr) {
    pool_->release(chunks_);
  }
  chunks_.clear();
  size_ = 0;
}

size_t CopyBuffer::append(std::span<const char> data) {
  size_t taken = 0;
  while (taken < data.size() && size_ < capacity()) {
    const size_t offset = size_ % kCopyChunkSize;
    // Stops at the chunk border: 300 bytes appended at size 262,000 are split into 144 for the
    // first chunk and 156 for the next.
    const size_t n = std::min(data.size() - taken, kCopyChunkSize - offset);
    std::copy_n(data.data() + taken, n, chunks_[size_ / kCopyChunkSize] + offset);
    size_ += n;
    taken += n;
  }
  return taken;
}

// Returns 0 once all bytes are read. The reader refers to the buffer, which must stay alive and
// unmoved meanwhile.
Result<size_t> CopyBuffer::Reader::read(std::span<char> out) {
  size_t given = 0;
  while (given < out.size() && position_ < buffer_.size_) {
    const size_t offset = position_ % kCopyChunkSize;
    const size_t n =
        std::min({out.size() - given, kCopyChunkSize - offset, buffer_.size_ - position_});
    std::copy_n(buffer_.chunks_[position_ / kCopyChunkSize] + offset, n, out.data() + given);
    position_ += n;
    given += n;
  }
  return given;
}

CopySenders::CopySenders(int threads) {
  threads_.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { loop(); });
  }
}

CopySenders::~CopySenders() {
  {
    std::lock_guard lock(mtx_);
    quit_ = true;
  }
  cv_.notify_all();
  // Joins the threads here, while the mutex and the queue they use still exist.
  threads_.clear();
}

void CopySenders::submit(std::move_only_function<void()> task) {
  {
    std::lock_guard lock(mtx_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void CopySenders::loop() {
  std::unique_lock lock(mtx_);
  while (true) {
    cv_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
    // An empty queue after the wait means quit_ is set; queued tasks are therefore run before a
    // thread leaves.
    if (tasks_.empty()) {
      return;
    }
    std::move_only_function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    // Run the task unlocked, so workers can submit and other senders can take tasks meanwhile.
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes back before the next wait
    lock.lock();
  }
}

void CopyUploads::failed(const Error& error) {
  std::lock_guard lock(mtx);
  if (!this->error) {
    this->error = error;
  }
}

Status CopyUploads::firstError() {
  std::lock_guard lock(mtx);
  if (error) {
    return std::unexpected(*error);
  }
  return {};
}

}  // namespace hollin::client
