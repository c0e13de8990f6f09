/*
 * Grants shares of a memory budget through one atomic counter, without a lock, and derives the
 * default size of that budget from the machine's memory and its control group's limit.
 */
#include "http/answer_memory.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <unistd.h>

namespace hollin::http {

AnswerMemory::Share AnswerMemory::take(size_t wanted) {
  const size_t floor = std::min(wanted, kAnswerMemoryFloor);
  size_t held = held_.load(std::memory_order_relaxed);
  for (;;) {
    // Floor grants can push held_ past limit_, where a plain subtraction would wrap. With 4 KiB
    // left and 64 KiB wanted, 16 KiB is granted.
    const size_t left = held < limit_ ? limit_ - held : 0;
    const size_t granted = std::max(floor, std::min(wanted, left));
    // A failed exchange reloads held, so the grant is recomputed from the current total.
    if (held_.compare_exchange_weak(held, held + granted, std::memory_order_relaxed)) {
      return Share(this, granted);
    }
  }
}

size_t defaultAnswerMemory() {
  constexpr size_t kMiB = 1024 * 1024;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  size_t usable = pages > 0 && pageSize > 0 ? static_cast<size_t>(pages) * pageSize : 0;
  // A container's limit ("max" when there is none).
  for (const char* path :
       {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
    std::ifstream in(path);
    unsigned long long limit = 0;
    if (in >> limit && limit > 0 && (usable == 0 || limit < usable)) {
      usable = static_cast<size_t>(limit);
      break;
    }
  }
  if (usable == 0) {
    usable = 4096 * kMiB;
  }
  return std::clamp(usable / 64, 16 * kMiB, 256 * kMiB);
}

}  // namespace hollin::http
