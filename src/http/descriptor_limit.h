// The process's limit of open descriptors, raised as far as it may go, and the number of
// client connections it leaves room for. Called once at start, before threads begin.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hollin::http {

struct DescriptorLimit {
  uint64_t soft = 0;  // in force now
  uint64_t hard = 0;
};

// Raises the soft limit of open descriptors to the hard limit (at most what the kernel allows
// a process) and returns both as they are afterwards.
DescriptorLimit raiseDescriptorLimit();

// Connections to keep under a descriptor limit: after a reserve for the server's own
// descriptors (event loops, the store's folder handles, logs) and the connections taken for
// the operator paths, half of the rest, so that each connection's request may open a file.
size_t connectionsForDescriptors(uint64_t limit);

// Below this the start-up lines say how few connections the limit allows.
inline constexpr uint64_t kLowDescriptorLimit = 4096;

}  // namespace hollin::http
