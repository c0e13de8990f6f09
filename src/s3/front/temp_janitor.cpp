/*
 * Sweeps the store and logs what came of it, once per direct call or periodically on a background
 * thread. That thread waits a full kJanitorPeriod before its first sweep, so a sweep at start
 * takes a separate call.
 */
#include "s3/front/temp_janitor.h"

#include "s3/answers/server_log.h"
#include "util/format.h"

namespace hollin::s3 {

store::SweepCount sweepTemporaryFiles(const Larder& larder) {
  const store::SweepCount count = store::sweepStaleTemporaryFiles(larder);
  if (count.removed > 0) {
    logServerMessage(larder, nullptr, "sweepTemporaryFiles", "", log::kInfo, log::kInfo,
                     util::formatText("Removed %d stale temporary files", count.removed));
  }
  if (count.failed > 0) {
    const Error err{0, util::formatText("Could not remove %d stale temporary files", count.failed)};
    logServerError(larder, nullptr, "sweepTemporaryFiles", "unlink", &err);
  }
  return count;
}

TemporaryFileJanitor::TemporaryFileJanitor(const Larder& larder)
    : larder_(larder), thread_([this](std::stop_token stop) {
        std::unique_lock lock(mutex_);
        for (;;) {
          // The predicate stays false, so a spurious wake-up resumes the wait; a time-out or a
          // stop request ends it.
          wake_.wait_for(lock, stop, kJanitorPeriod, [] { return false; });
          if (stop.stop_requested()) {
            return;
          }
          lock.unlock();
          sweepTemporaryFiles(larder_);
          lock.lock();
        }
      }) {}

TemporaryFileJanitor::~TemporaryFileJanitor() {
  // The stop request cuts a wait short, but a sweep already running finishes before join returns.
  thread_.request_stop();
  thread_.join();
}

}  // namespace hollin::s3
