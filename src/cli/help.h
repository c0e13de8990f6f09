// Usage and help texts, printed from the command table to standard output (std::cout).
// Not thread-safe: writes to the process's standard output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command_table.h"

namespace hollin::cli {

// The banner line and the usage lines for the program path `prog`, then an empty line.
void printShortHelp(std::string_view prog);

// Empty name: short help and the list of commands. Otherwise the help of that command, or of
// the sub-command named by the next word of `argv` (after "help <command>" or "<command>").
void printHelp(std::string_view optCmdName, const std::vector<std::string>& argv);

// One command block at `depth` and, recursively, its sub-commands in ascending order.
void printCommand(const Command& command, int depth);

// One option line: eight spaces, "--name" and its value form.
void printParamDescription(const Param& param);

}  // namespace hollin::cli
