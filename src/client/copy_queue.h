// Where the copy workers meet: a fixed work list taken by an atomic index, and the
// Whackamole, one slot per worker holding its latest progress and first error, read by the
// one display thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/copy_progress.h"
#include "util/error.h"

namespace hollin::client {

// A fixed list handed out once, item by item, to any number of threads.
template <class T>
class LocklessArrayQueue {
 public:
  explicit LocklessArrayQueue(std::vector<T> items) : items_(std::move(items)) {}

  // The next item, or null when every item has been taken.
  const T* take() {
    const int32_t index = next_.fetch_add(1, std::memory_order_relaxed);
    if (index < 0 || static_cast<size_t>(index) >= items_.size()) {
      return nullptr;
    }
    return &items_[static_cast<size_t>(index)];
  }

  size_t size() const { return items_.size(); }

 private:
  std::vector<T> items_;
  std::atomic<int32_t> next_{0};
};

// What a worker reports as its last word when the queue ran dry; no errno is negative.
inline constexpr int kEndMarkerCode = -1;
inline Error endMarker() { return Error{kEndMarkerCode, "worker finished"}; }
inline bool isEndMarker(const Error& error) { return error.code == kEndMarkerCode; }

// The news of one slot, as the display takes it.
struct WhackedSlot {
  int slot = -1;
  ClientCopyUpdate update;
  std::optional<Error> error;         // the first error, or the end marker
  std::vector<std::string> finished;  // objects completed since the last take (every slot)
  std::vector<std::string> notices;   // objects skipped, with why
};

class Whackamole {
 public:
  explicit Whackamole(int slots)
      : data_(static_cast<size_t>(slots)), errors_(static_cast<size_t>(slots)) {}

  // Stores the slot's latest update and its first error, and wakes the display. Slots above
  // 63 are ignored.
  void Mole(int slot, const ClientCopyUpdate* update, const Error* error) {
    if (slot < 0 || slot > 63 || static_cast<size_t>(slot) >= data_.size()) {
      return;
    }
    bool wake = false;
    {
      std::lock_guard lock(mtx_);
      // The display wakes for the first news only; later news waits for it to look.
      wake = !hasNews();
      const uint64_t bit = uint64_t{1} << slot;
      if (update != nullptr) {
        data_[static_cast<size_t>(slot)] = *update;
        readyMoles_ |= bit;
      }
      if (error != nullptr && !errors_[static_cast<size_t>(slot)]) {
        errors_[static_cast<size_t>(slot)] = *error;
        readyMoles_ |= bit;
      }
    }
    if (wake) {
      cv_.notify_all();
    }
  }

  // An object copied (for the plain log) or skipped with a reason.
  void report(std::string finished, std::string notice) {
    bool wake = false;
    {
      std::lock_guard lock(mtx_);
      wake = !hasNews();
      if (!finished.empty()) {
        finished_.push_back(std::move(finished));
      }
      if (!notice.empty()) {
        notices_.push_back(std::move(notice));
      }
    }
    if (wake) {
      cv_.notify_all();
    }
  }

  // Waits up to `wait` for news; the lowest slot with news, with its latest update and
  // stored error, plus the completed and skipped objects. Nothing when the wait ran out.
  std::optional<WhackedSlot> Whack(std::chrono::milliseconds wait) {
    std::unique_lock lock(mtx_);
    if (!cv_.wait_for(lock, wait, [&] { return hasNews(); })) {
      return std::nullopt;
    }
    WhackedSlot taken;
    taken.finished.swap(finished_);
    taken.notices.swap(notices_);
    if (readyMoles_ != 0) {
      const int slot = __builtin_ctzll(readyMoles_);
      readyMoles_ &= readyMoles_ - 1;
      taken.slot = slot;
      taken.update = data_[static_cast<size_t>(slot)];
      taken.error = errors_[static_cast<size_t>(slot)];
    }
    return taken;
  }

  int64_t Count() const { return counter_.load(); }
  void Increment() { counter_.fetch_add(1); }

 private:
  bool hasNews() const { return readyMoles_ != 0 || !finished_.empty() || !notices_.empty(); }

  std::vector<ClientCopyUpdate> data_;
  std::vector<std::optional<Error>> errors_;
  std::vector<std::string> finished_;
  std::vector<std::string> notices_;
  std::mutex mtx_;
  std::condition_variable cv_;
  uint64_t readyMoles_ = 0;
  std::atomic<int64_t> counter_{0};
};

}  // namespace hollin::client
