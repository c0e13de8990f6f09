/*
 * Picks a message's level, works out where that level goes, and queues a job only if some
 * destination remains. Rejected messages are never formatted, which keeps disabled levels cheap.
 */
#include "log/logger.h"

#include <chrono>
#include <string>
#include <utility>

#include "log/log_level.h"

namespace hollin::log {
namespace {

constexpr std::string_view kSysLogTarget = "syslog";

}  // namespace

std::string_view LogTargets::forLevel(int level) const {
  switch (level) {
    case kDebug:
      return debug;
    case kS3Data:
      return s3Data;
    case kRequest:
      return requests;
    case kInfo:
      return infos;
    case kError:
      return errors;
    default:
      return {};
  }
}

int64_t currentUnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

LogDecision submitLogMessage(const LogContext& context, const LogTargets* account,
                             std::string_view outer, std::string_view inner, int lowest,
                             int highest, LogMessage message) {
  LogDecision decision;
  decision.unixMillis = currentUnixMillis();
  decision.level = chooseLogLevel(message, lowest, highest);

  // Levels below INFO reach the system log only through a target of "syslog".
  bool toSysLog = decision.level >= kInfo;
  std::string_view target;
  if (account != nullptr) {
    target = account->forLevel(decision.level);
  }
  if (decision.level == kAuth && !context.authLog.empty()) {
    target = context.authLog;
  }
  if (target == kSysLogTarget) {
    toSysLog = true;
    // Cleared so that the writer does not open a file named "syslog".
    target = {};
  }
  toSysLog = toSysLog && context.sysLogger != nullptr;
  // An ERROR passes even without a destination, because writeLogJob then puts it on standard
  // error.
  if (decision.level != kError && !toSysLog && target.empty()) {
    return decision;
  }
  if (context.writer == nullptr) {
    return decision;
  }
  // The job runs later on another thread, so the names and the target are copied out of the
  // caller's views.
  LogJob job;
  job.level = decision.level;
  job.outer = std::string(outer);
  job.inner = std::string(inner);
  job.unixMillis = decision.unixMillis;
  job.message = std::move(message);
  job.sysLogger = toSysLog ? context.sysLogger : nullptr;
  job.target = std::string(target);
  decision.queued = context.writer->submit(std::move(job));
  return decision;
}

}  // namespace hollin::log
