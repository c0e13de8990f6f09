// The server-to-server copy: checks the destination bucket, enumerates the source with
// ListObjectsV2 pages, then copies every object with up to four workers while the calling
// thread draws the live display.
#pragma once

#include <ostream>
#include <string>

#include "client/copy_workers.h"
#include "util/error.h"

namespace hollin::client {

// One side of a copy as the user named it: its store and keys, the bucket (with its leading
// "/") and the path below it.
struct CopySide {
  CopyEndpoint endpoint;
  std::string bucket;
  std::string prefix;
};

struct ClientCopyRequest {
  CopySide src;
  CopySide dst;
  // The same store reached with the same key pair: objects are copied by the server itself.
  bool direct = false;
  std::ostream* display = nullptr;  // standard output
  // Standard output is a terminal: the live display with escape sequences; otherwise one
  // plain line per copied object.
  bool terminal = false;
};

// Fails with the first error a worker reports (objects copied so far stay copied), or after
// every other object when some were reported "Not copied": keys a request cannot carry, keys
// the source lists but does not serve, folder keys with bytes the destination refuses. A
// listed folder (a key ending in "/" with nothing in it) is made anew at the destination.
Status runClientCopy(const ClientCopyRequest& copy);

}  // namespace hollin::client
