#include "log/sys_logger.h"

#include <errno.h>
#include <list>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <syslog.h>

#include "log/log_level.h"

namespace hollin::log {
namespace {

constexpr const char* kSysLogSocket = "/dev/log";

// openlog keeps the tag's pointer, and the connection is process-wide, so every tag ever
// given stays alive until the process ends and the connection is never closed (another
// Larder of the same process may still be logging).
void openProcessSysLog(std::string tag) {
  static std::mutex mutex;
  static std::list<std::string> tags;
  std::lock_guard lock(mutex);
  if (!tags.empty() && tags.back() == tag) {
    return;
  }
  tags.push_back(std::move(tag));
  openlog(tags.back().c_str(), LOG_NDELAY, LOG_USER);
}

class LibcSysLogger final : public SysLogger {
 public:
  void send(int level, std::string_view line) override {
    syslog(sysLogPriority(level), "%.*s", static_cast<int>(line.size()), line.data());
  }
};

}  // namespace

int sysLogPriority(int level) {
  if (level >= kError) {
    return LOG_USER | LOG_ERR;
  }
  if (level <= kDebug) {
    return LOG_USER | LOG_DEBUG;
  }
  return LOG_USER | LOG_INFO;
}

std::unique_ptr<SysLogger> openSysLogger(std::string tag) {
  struct stat st {};
  if (::stat(kSysLogSocket, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    return nullptr;
  }
  if (tag.empty()) {
    tag = program_invocation_short_name;
  }
  openProcessSysLog(std::move(tag));
  return std::make_unique<LibcSysLogger>();
}

}  // namespace hollin::log
