// Which store a process works on: a ZFS pool, a plain folder used like one, or a remote
// server, as chosen on the command line.
#pragma once

#include <string>

#include "util/error.h"
#include "util/params.h"

namespace hollin::store {

struct StoreSource {
  // The pool name, or the folder path when shouldUseFolderAsPool is set; empty for a client
  // that only talks to a remote server.
  std::string zpool;
  bool shouldUseFolderAsPool = false;
};

// The values of --zpool, --folder and --remote.
struct DataSourceOptions {
  std::string zpool;
  std::string folder;
  std::string remote;
};

// Exactly one of --zpool, --folder and --remote must be non-empty; fails otherwise with
// "Exactly one of --zpool, --folder, or --remote must be provided".
Result<DataSourceOptions> getOneDataSource(const util::ParamsMap& params);

}  // namespace hollin::store
