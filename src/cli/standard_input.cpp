/*
 * Checks the descriptor's type with fstat before wrapping it, so rejecting a descriptor consumes
 * none of its input.
 */
#include "cli/standard_input.h"

#include <sys/stat.h>

#include "cli/fd_stream.h"

namespace hollin::cli {

std::unique_ptr<std::istream> openInputIfNamedPipe(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    return nullptr;
  }
  return std::make_unique<FdInputStream>(fd, false);
}

}  // namespace hollin::cli
