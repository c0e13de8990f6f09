// Which store a process works on: a ZFS pool, or a plain folder used like one.
#pragma once

#include <string>

namespace hollin::store {

struct StoreSource {
  // The pool name, or the folder path when shouldUseFolderAsPool is set; empty for a client
  // that only talks to a remote server.
  std::string zpool;
  bool shouldUseFolderAsPool = false;
};

}  // namespace hollin::store
