// The exchange with the mount daemon: the dataset name goes into one named pipe, the reply
// comes back through another. Blocking for up to the time limit, so server code must call it
// from a blocking pool, never from a network thread. Safe from any thread, but the daemon
// takes one request at a time and callers are not serialised here.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.h"

namespace hollin::store {

inline constexpr std::string_view kMountRequestPipe = "/var/run/hollinmounter.request.sock";
inline constexpr std::string_view kMountResponsePipe = "/var/run/hollinmounter.response.sock";
// How long one exchange may take in all: waiting for the daemon to open its end, and for it
// to finish its reply.
inline constexpr std::chrono::milliseconds kMountTimeLimit = std::chrono::seconds(30);

struct MountPipes {
  std::string requestPath{kMountRequestPipe};
  std::string responsePath{kMountResponsePipe};
  std::chrono::milliseconds timeLimit = kMountTimeLimit;
};

// Asks the daemon to mount dataset `name` (no leading slash): writes exactly the bytes of the
// name in one write, then reads the reply to its end. Success for an empty reply, a reply
// beginning with "OK", or one that (lower-cased, trimmed) ends with "filesystem already
// mounted". Failures: "Unexpected mount error: failed to delegate mounting a dataset: %v"
// when the request pipe cannot be opened, "...: could not write socket data: %v" when the
// name was not written, the open error of the response pipe as it is, "...: %s" with the
// reply when the daemon refused, and "...: the mount daemon did not answer within N seconds"
// when the time limit passed.
Status sendMountRequest(std::string_view name);

// For tests only: replaces the pipe paths and the time limit of every later exchange in this
// process. The product always uses the fixed paths under /var/run.
void setMountPipesForTesting(MountPipes pipes);
MountPipes currentMountPipes();

}  // namespace hollin::store
