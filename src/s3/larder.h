// The central object of a process run: the data source, the shared pools and caches, the
// HTTP client and the log settings. Fields are set before serving starts and only read
// afterwards, except the pools (lock-free) and the caches (guarded by mainCacheMtx).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "log/log_writer.h"
#include "log/sys_logger.h"
#include "store/store_source.h"
#include "util/buffer_pool.h"

namespace hollin::s3 {

// zpool and shouldUseFolderAsPool come from StoreSource, so a Larder can be handed to the
// store functions directly.
struct Larder : store::StoreSource {
  util::BufferPool bufferPool;  // 1 MiB buffers for answers and stream copies
  std::unique_ptr<log::SysLogger> sysLogger;  // null when the system log cannot be used
  std::string authLog;  // "", "syslog" or a file path
  // Writes log lines off the request path; declared after sysLogger, which it uses.
  std::unique_ptr<log::LogWriter> logWriter;
  bool shouldPassthroughS3ClientErrors = false;
};

// A new Larder for the data source (a pool name or a folder path, or empty).
std::unique_ptr<Larder> initLarderObject(std::string_view dataSource);

}  // namespace hollin::s3
