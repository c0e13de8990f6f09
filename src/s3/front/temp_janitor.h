// Keeps a serving store free of temporary files that crashed writers left behind: one sweep
// when serving starts, then one every kJanitorPeriod on a thread of its own, each counted in
// the server log. Stops (and joins its thread) when destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "s3/larder.h"
#include "store/temp_sweep.h"

namespace hollin::s3 {

inline constexpr std::chrono::seconds kJanitorPeriod{600};

// One sweep of the Larder's store, logged when it removed or failed to remove anything.
store::SweepCount sweepTemporaryFiles(const Larder& larder);

class TemporaryFileJanitor {
 public:
  explicit TemporaryFileJanitor(const Larder& larder);
  ~TemporaryFileJanitor();
  TemporaryFileJanitor(const TemporaryFileJanitor&) = delete;
  TemporaryFileJanitor& operator=(const TemporaryFileJanitor&) = delete;

 private:
  const Larder& larder_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: it uses the members above
};

}  // namespace hollin::s3
