/*
 * Gives a log writer two files as its output and error descriptors and reads them back by path,
 * which leaves the writer's descriptors alone.
 */
#include "support/console_files.h"

#include <fcntl.h>
#include <unistd.h>

#include "support/file_text.h"

namespace hollin::testing {

ConsoleFiles::ConsoleFiles(const TempDir& dir)
    : outPath_(dir.path("stdout.txt")), errPath_(dir.path("stderr.txt")) {
  console_.outFd = ::open(outPath_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  console_.errFd = ::open(errPath_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

// Whatever logs through these descriptors must have stopped by now.
ConsoleFiles::~ConsoleFiles() {
  ::close(console_.outFd);
  ::close(console_.errFd);
}

std::string ConsoleFiles::out() const { return readText(outPath_); }
std::string ConsoleFiles::err() const { return readText(errPath_); }

}  // namespace hollin::testing
