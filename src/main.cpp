// Process entry: runs the command line with standard output as the output stream.
#include <cstdlib>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli/larder_main.h"
#include "cli/standard_input.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const auto input = hollin::cli::openInputIfNamedPipe(STDIN_FILENO);
  const int code = hollin::cli::larderMain(args, input.get(), std::cout, false);
  std::cout.flush();
  if (code != 0) {
    std::exit(code);
  }
  return 0;
}
