// Runs an external program with an argument vector (never a shell) and captures its
// standard output and standard error. Blocking: it waits for the program to end, so server
// code must call it from a blocking pool, never from a network thread. Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace hollin::store {

struct CommandOutcome {
  std::string output;  // everything written to standard output
  Status status;       // the failure, as described for runCommand
};

// Starts `program` (found through PATH when it holds no slash) with `args`, standard input
// from /dev/null, and waits for it to end. The failure message is the captured standard
// error with one final line break removed when anything was written there (even when the
// program exited 0); else "exit status N", "signal: NAME" or why it could not be started
// ("exec: \"zfs\": No such file or directory"). Standard output is returned in both cases.
CommandOutcome runCommand(const std::string& program, const std::vector<std::string>& args);

// Looks a program up the way runCommand starts it: a name with a slash must be an
// executable file; another name is searched in PATH. Returns the path found, or
// "exec: \"NAME\": executable file not found in $PATH".
Result<std::string> lookPath(const std::string& program);

}  // namespace hollin::store
