// The whole command-line program as one function, so tests can run any command in-process
// with their own argument list and streams. Not thread-safe: help goes to std::cout.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace hollin::cli {

// Runs the command line `args` (word 0 is the program path) and returns the exit code: 0 on
// success (and for "help"), 1 on every failure. `input` is the request body source (nullptr
// when standard input is not a named pipe); results and error messages go to `output`; help
// and usage texts always go to std::cout. `isTest` passes S3 error answers through to
// `output` and leaves out the trailing line feed on standard error.
int larderMain(const std::vector<std::string>& args, std::istream* input, std::ostream& output,
               bool isTest);

}  // namespace hollin::cli
