#include "http/descriptor_limit.h"

#include <fstream>
#include <sys/resource.h>

namespace hollin::http {

DescriptorLimit raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return {};
  }
  rlim_t wanted = limit.rlim_max;
  // An unlimited hard limit still stops at the kernel's per-process ceiling.
  if (wanted == RLIM_INFINITY) {
    std::ifstream in("/proc/sys/fs/nr_open");
    unsigned long long ceiling = 0;
    wanted = in >> ceiling && ceiling > 0 ? static_cast<rlim_t>(ceiling) : 1048576;
  }
  if (limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
    }
  }
  return {static_cast<uint64_t>(limit.rlim_cur), static_cast<uint64_t>(limit.rlim_max)};
}

size_t connectionsForDescriptors(uint64_t limit) {
  // The server's own descriptors and the connections for the operator paths; of the rest,
  // one for each connection and one for the file its request opens.
  constexpr uint64_t kOwn = 128;
  return static_cast<size_t>(limit > 2 * kOwn ? (limit - kOwn) / 2 : limit / 4);
}

}  // namespace hollin::http
