// The memory that answers on their way out may hold, bounded in total across connections: a
// TLS file answer's read piece, an HTTP/2 stream's answer buffer. Whoever finds the budget
// spent still gets a small share, so no answer ever waits for another's memory; answers
// waiting on a client that does not read hold none (see the writers). Internal to http/.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace hollin::http {

// The smallest share: one TLS record's plain text, or a few HTTP/2 frames.
inline constexpr size_t kAnswerMemoryFloor = 16 * 1024;

class AnswerMemory {
 public:
  explicit AnswerMemory(size_t limit) : limit_(limit) {}
  AnswerMemory(const AnswerMemory&) = delete;
  AnswerMemory& operator=(const AnswerMemory&) = delete;

  // Bytes held, given back as the share goes; move-only.
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    Share& operator=(Share&& other) noexcept {
      if (this != &other) {
        reset();
        owner_ = std::exchange(other.owner_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
      }
      return *this;
    }
    ~Share() { reset(); }
    size_t bytes() const { return bytes_; }
    explicit operator bool() const { return bytes_ > 0; }
    void reset() {
      if (owner_ != nullptr && bytes_ > 0) {
        owner_->held_.fetch_sub(bytes_, std::memory_order_relaxed);
      }
      owner_ = nullptr;
      bytes_ = 0;
    }

   private:
    friend class AnswerMemory;
    Share(AnswerMemory* owner, size_t bytes) : owner_(owner), bytes_(bytes) {}
    AnswerMemory* owner_ = nullptr;
    size_t bytes_ = 0;
  };

  // Up to `wanted` bytes, as much of it as the budget has left, but never less than
  // kAnswerMemoryFloor (or `wanted`, when that is smaller), even past the limit. Any thread.
  Share take(size_t wanted);

  size_t limit() const { return limit_; }
  size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  size_t limit_;
  std::atomic<size_t> held_{0};
};

// A buffer of answer bytes paid for by a share of the budget.
class AnswerBuffer {
 public:
  AnswerBuffer() = default;
  AnswerBuffer(AnswerMemory& memory, size_t wanted)
      : share_(memory.take(wanted)),
        data_(std::make_unique_for_overwrite<char[]>(share_.bytes())) {}
  char* data() { return data_.get(); }
  size_t size() const { return share_.bytes(); }
  explicit operator bool() const { return data_ != nullptr; }
  void reset() {
    data_.reset();
    share_.reset();
  }

 private:
  AnswerMemory::Share share_;
  std::unique_ptr<char[]> data_;
};

// The default budget: a sixty-fourth of the memory this process may use (the machine's, or
// its control group's limit when lower), at least 16 MiB and at most 256 MiB.
size_t defaultAnswerMemory();

}  // namespace hollin::http
