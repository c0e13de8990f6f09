// The connection to the system log (syslog(3), tag = the program's name). send() is safe from
// any thread; the C library serialises the calls.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace hollin::log {

class SysLogger {
 public:
  virtual ~SysLogger() = default;
  // Sends one line (without its line break) for a message of the given level (0..5).
  virtual void send(int level, std::string_view line) = 0;
};

// The syslog severity used for a log level: DEBUG lines as debug, ERROR lines as err,
// everything else as info, all with the user facility. (Emergency, the severity that
// would be 0, makes the system log daemon broadcast every line to all terminals.)
int sysLogPriority(int level);

// Opens the system log under the given tag (the program's short name when empty). Returns
// null when the host has no system log socket: then nothing is sent and nothing is reported.
std::unique_ptr<SysLogger> openSysLogger(std::string tag = {});

}  // namespace hollin::log
