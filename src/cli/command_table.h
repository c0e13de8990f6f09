// The static command tree of the command line: commands, sub-commands and their options.
// Built once during static initialisation and only read afterwards; safe from any thread.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/params.h"

namespace hollin::cli {

// Version shown in the banner line.
inline constexpr std::string_view kVersion = "0.6.5";
inline constexpr std::string_view kProductName = "Quenwell Hollin";

enum class ParamKind { Text = 0, Integer = 1, Boolean = 2, List = 3 };

// One option of a command.
struct Param {
  std::string name;      // given as "--" + name
  std::string defValue;  // default; empty for most options
  ParamKind kind = ParamKind::Text;
  int position = 0;  // 0: only by name; n >= 1: the n-th bare word fills it
};

struct Command;

// Handler of a command with sub-commands: receives the sub-command's node, the options,
// the list options, the output stream and the JSON flag.
using SubCommandHandler = Status (*)(const Command& sub, util::ParamsMap& params,
                                     util::ListParamsMap& lists, std::ostream& output, bool json);

using CommandMap = std::map<std::string, Command, std::less<>>;

// A node of the command tree.
struct Command {
  std::string name;
  std::string desc;
  std::vector<Param> fields;  // in help order
  CommandMap children;        // empty for a leaf command
  SubCommandHandler runChild = nullptr;
};

// Every command word (16 entries), the options every leaf command accepts, and the options
// shared by "account create" and "account update".
extern const CommandMap g_CommandList;
extern const std::vector<Param> g_GlobalParams;
extern const std::vector<Param> g_accountCreateUpdateFields;

// The command named `name` in g_CommandList, or nullptr.
const Command* findCommand(std::string_view name);

// Applies the sub-command aliases: "ls" is "list", "rm" is "remove"; other words unchanged.
std::string expandSubCommandAlias(std::string_view word);

}  // namespace hollin::cli
