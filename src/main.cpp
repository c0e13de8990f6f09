// Process entry: standard input is the body source only when it is a named pipe.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli/fd_stream.h"
#include "cli/larder_main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);

  // A terminal, a regular file or a closed standard input give no body.
  std::unique_ptr<hollin::cli::FdInputStream> input;
  struct stat st {};
  if (fstat(STDIN_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)) {
    input = std::make_unique<hollin::cli::FdInputStream>(STDIN_FILENO, false);
  }

  const int code = hollin::cli::larderMain(args, input.get(), std::cout, false);
  std::cout.flush();
  if (code != 0) {
    std::exit(code);
  }
  return 0;
}
