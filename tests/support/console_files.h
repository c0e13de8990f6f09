// Standard output and standard error of a log writer as two files of a temp folder.
#pragma once

#include <string>

#include "log/log_writer.h"
#include "support/temp_dir.h"

namespace hollin::testing {

class ConsoleFiles {
 public:
  explicit ConsoleFiles(const TempDir& dir);
  ~ConsoleFiles();
  ConsoleFiles(const ConsoleFiles&) = delete;
  ConsoleFiles& operator=(const ConsoleFiles&) = delete;

  const log::LogConsole& console() const { return console_; }
  std::string out() const;
  std::string err() const;

 private:
  std::string outPath_;
  std::string errPath_;
  log::LogConsole console_;
};

}  // namespace hollin::testing
