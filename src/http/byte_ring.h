// A bounded first-in first-out byte buffer that never moves the bytes it holds: they go in
// at the tail and leave from the head, wrapping around the end of the storage. A large answer
// streams through it without compacting or zero-filling a byte. Internal to http/.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace hollin::http {

class ByteRing {
 public:
  // The storage grows as bytes are reserved, up to `limit`.
  explicit ByteRing(size_t limit) : limit_(limit) {}

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  size_t limit() const { return limit_; }
  // A new limit, for a ring that holds no storage yet.
  void setLimit(size_t limit) {
    if (capacity_ == 0) {
      limit_ = limit;
    }
  }

  // Makes room for `total` held bytes (at most the limit). Growing copies what is held; the
  // storage at least doubles each time, so that happens a few times per answer at most.
  void reserve(size_t total) {
    total = std::min(total, limit_);
    if (total <= capacity_) {
      return;
    }
    const size_t grown = std::min(limit_, std::max(total, capacity_ * 2));
    auto storage = std::make_unique_for_overwrite<char[]>(grown);
    copyOut(storage.get(), size_);
    data_ = std::move(storage);
    capacity_ = grown;
    head_ = 0;
  }

  // The free space right after the held bytes that can be filled in one piece.
  std::span<char> tailSpace() {
    if (size_ == capacity_) {
      return {};
    }
    if (size_ == 0) {
      head_ = 0;  // empty: the whole storage is one piece again
    }
    const size_t tail = (head_ + size_) % capacity_;
    const size_t end = tail >= head_ ? capacity_ : head_;
    return {data_.get() + tail, end - tail};
  }

  // Counts `n` bytes just written into tailSpace() as held.
  void commit(size_t n) { size_ += n; }

  // Appends `bytes`; room for them must have been reserved.
  void append(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::span<char> space = tailSpace();
      const size_t n = std::min(space.size(), bytes.size());
      std::memcpy(space.data(), bytes.data(), n);
      commit(n);
      bytes.remove_prefix(n);
    }
  }

  // Appends the first `n` held bytes (at most all) to `out` and lets them go.
  void moveTo(std::string& out, size_t n) {
    n = std::min(n, size_);
    if (n == 0) {
      return;
    }
    const size_t first = std::min(n, capacity_ - head_);
    out.append(data_.get() + head_, first);
    out.append(data_.get(), n - first);
    head_ = (head_ + n) % capacity_;
    size_ -= n;
  }

  // Drops everything and frees the storage.
  void release() {
    data_.reset();
    capacity_ = head_ = size_ = 0;
  }

 private:
  void copyOut(char* to, size_t n) const {
    const size_t first = std::min(n, capacity_ - head_);
    if (first > 0) {
      std::memcpy(to, data_.get() + head_, first);
    }
    if (n > first) {
      std::memcpy(to + first, data_.get(), n - first);
    }
  }

  size_t limit_;
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace hollin::http
