// A fake system log for the log tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/sys_logger.h"

namespace hollin::log::testing {

// Records what would go to the system log; can hold the writer thread inside send().
class FakeSysLogger final : public SysLogger {
 public:
  void send(int level, std::string_view line) override {
    std::unique_lock lock(mutex_);
    lines_.emplace_back(level, std::string(line));
    entered_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return !holding_; });
  }
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  bool waitEntered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_; });
  }
  std::vector<std::pair<int, std::string>> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<int, std::string>> lines_;
  bool holding_ = false;
  bool entered_ = false;
};

}  // namespace hollin::log::testing
