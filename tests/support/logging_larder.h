// A Larder without a system log whose standard output and error are files of a temp folder.
#pragma once

#include <memory>
#include <string>

#include "s3/larder.h"
#include "support/console_files.h"
#include "support/temp_dir.h"

namespace hollin::testing {

class LoggingLarder {
 public:
  LoggingLarder();
  ~LoggingLarder();
  LoggingLarder(const LoggingLarder&) = delete;
  LoggingLarder& operator=(const LoggingLarder&) = delete;

  // Wait for the background writer, then read the console files.
  std::string out();
  std::string err();

  TempDir dir;

 private:
  ConsoleFiles console_{dir};

 public:
  // Declared after the console files: its log writer writes to them until it is reset.
  std::unique_ptr<s3::Larder> larder;
};

}  // namespace hollin::testing
