// The central object of a process run: the data source, the shared pools and caches, the
// HTTP client and the log settings. Fields are set before serving starts and only read
// afterwards, except the pools (lock-free) and the caches (guarded by mainCacheMtx).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "store/store_source.h"

namespace hollin::s3 {

// zpool and shouldUseFolderAsPool come from StoreSource, so a Larder can be handed to the
// store functions directly.
struct Larder : store::StoreSource {
  std::string authLog;  // "", "syslog" or a file path
  bool shouldPassthroughS3ClientErrors = false;
};

// A new Larder for the data source (a pool name or a folder path, or empty).
std::unique_ptr<Larder> initLarderObject(std::string_view dataSource);

}  // namespace hollin::s3
