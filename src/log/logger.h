// The choice of a message's level and destinations, made on the caller's thread before any
// formatting, and the hand-over of the line to the background writer. Safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "log/log_message.h"
#include "log/log_writer.h"
#include "log/sys_logger.h"

namespace hollin::log {

// One account's targets ("", "syslog", "stdout", "stderr" or a file path). Views: valid
// only during the call they are given to.
struct LogTargets {
  std::string_view debug = {};     // level 0
  std::string_view s3Data = {};    // level 2
  std::string_view requests = {};  // level 3
  std::string_view infos = {};     // level 4
  std::string_view errors = {};    // level 5

  // The target of a level; level 1 (AUTH) has none.
  std::string_view forLevel(int level) const;
};

// Server-wide settings. Pointers are borrowed and must outlive the call; a null writer
// writes nothing.
struct LogContext {
  LogWriter* writer = nullptr;
  SysLogger* sysLogger = nullptr;  // null: no working system log
  std::string_view authLog = {};   // target of AUTH lines
};

struct LogDecision {
  int level = 0;
  int64_t unixMillis = 0;  // the time stamp of the line
  bool queued = false;     // a line was handed to the writer
};

// Chooses the level (chooseLogLevel) and the destinations: the system log for INFO and
// ERROR; the account's target for the level ("syslog" meaning the system log); for AUTH the
// authLog. The system log counts only with a working sysLogger. A line with no destination
// is dropped unformatted, except an ERROR line, which always reaches standard error.
// Returns at once; the line is written by context.writer.
LogDecision submitLogMessage(const LogContext& context, const LogTargets* account,
                             std::string_view outer, std::string_view inner, int lowest,
                             int highest, LogMessage message);

// Milliseconds since the Unix epoch, now.
int64_t currentUnixMillis();

}  // namespace hollin::log
