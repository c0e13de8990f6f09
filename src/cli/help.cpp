/*
 * Prints usage texts from the command table to std::cout. printHelp picks the form: the command
 * list for an empty name, the short help and a complaint for an unknown one, otherwise a block
 * from printCommand, which calls itself for sub-commands and printParamDescription for options.
 */
#include "cli/help.h"

#include <algorithm>
#include <iostream>

namespace hollin::cli {
namespace {

void printBanner() { std::cout << kProductName << ' ' << kVersion << '\n'; }

}  // namespace

void printShortHelp(std::string_view prog) {
  printBanner();
  std::cout << '\n';
  std::cout << prog << " <command> --zpool <zpool name> [args...]\n";
  std::cout << prog << " <command> --folder <relative or absolute path> [args...]\n";
  std::cout << prog << " <command> --remote <ip>:<port> [args...]\n";
  std::cout << prog << " <command> --profile <profile name> [args...]\n";
  std::cout << prog << " help [command]\n";
  std::cout << '\n';
}

void printParamDescription(const Param& param) {
  std::cout << "        --" << param.name;
  switch (param.kind) {
    case ParamKind::Boolean:
      break;
    case ParamKind::List:
      // A list option may be repeated, which the usage shows as "--x <value1> [--x <value2> ...]".
      std::cout << " <value1> [--" << param.name << " <value2> ...]";
      break;
    case ParamKind::Text:
    case ParamKind::Integer:
      std::cout << " <value>";
      break;
  }
  std::cout << '\n';
}

void printCommand(const Command& command, int depth) {
  // Each level indents by two more: at depth 0 the name starts after 3 spaces and the description
  // after 5, at depth 1 after 5 and 7.
  std::cout << std::string(2 * depth + 3, ' ') << command.name << '\n';
  std::cout << std::string(2 * depth + 5, ' ') << command.desc << '\n';
  for (const auto& param : command.fields) {
    printParamDescription(param);
  }
  for (const auto& [name, child] : command.children) {
    printCommand(child, depth + 1);
  }
}

void printHelp(std::string_view optCmdName, const std::vector<std::string>& argv) {
  const std::string_view prog = argv.empty() ? std::string_view() : std::string_view(argv[0]);
  if (optCmdName.empty()) {
    printShortHelp(prog);
    std::cout << "Commands:\n";
    // Descriptions line up two columns past the longest name: if that has 8 letters, a 4-letter
    // name is followed by 6 spaces.
    size_t longest = 0;
    for (const auto& [name, command] : g_CommandList) {
      longest = std::max(longest, name.size());
    }
    for (const auto& [name, command] : g_CommandList) {
      std::cout << name << std::string(longest + 2 - name.size(), ' ') << command.desc << '\n';
    }
    return;
  }

  const Command* command = findCommand(optCmdName);
  if (command == nullptr) {
    printShortHelp(prog);
    std::cout << "Unrecognised command \"" << optCmdName << "\"\n";
    return;
  }
  printBanner();
  if (!command->children.empty()) {
    // "help account inherit" names the sub-command in word 3, "account inherit" in word 2.
    const size_t wordIndex = argv.size() > 1 && argv[1] == "help" ? 3 : 2;
    // A missing or unknown sub-command word falls through to the help of the whole command.
    if (wordIndex < argv.size()) {
      auto child = command->children.find(argv[wordIndex]);
      if (child != command->children.end()) {
        // The parent's name is printed as a heading, so the child is shown at depth 1.
        std::cout << "   " << command->name << '\n';
        printCommand(child->second, 1);
        return;
      }
    }
  }
  printCommand(*command, 0);
}

}  // namespace hollin::cli
