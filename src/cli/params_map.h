// Turns the words of a command line into the options dictionaries, and applies a stored
// client profile to them. Pure functions apart from reading the profile file; safe from any
// thread that does not change the environment.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_table.h"
#include "util/error.h"
#include "util/params.h"

namespace hollin::cli {

struct ParsedParams {
  util::ParamsMap params;     // every option of the command and every global option
  util::ListParamsMap lists;  // list options only
};

// Parses `args` (the words after the command name) against `cmd` (descending into the
// sub-command named by the first word when cmd has children) and `globals`. With
// ignoreUnrecognized, an unknown "--name" takes the next word as its value. Fails with the
// first problem found: a missing or unknown sub-command, an unknown option, a missing value,
// a non-integer value of an integer option, or a bare word without a free positional slot.
Result<ParsedParams> getParamsMap(const Command& cmd, const std::vector<Param>& globals,
                                  std::span<const std::string> args, bool ignoreUnrecognized);

// Stores the default of `param`: integers their default when it parses (else "0"), booleans
// the empty text, lists an empty list (and no text entry), texts the default as it stands.
void copyFieldDefaultValue(util::ParamsMap& params, util::ListParamsMap& lists, const Param& param);

// Unless the command is "profile", fills the data source (and both keys, when the command
// line lacks one of them and the profile has it) from the profile named by `profile`, and
// removes `profile`. Then rejects an access key holding ".." or "/".
Status loadProfileInto(util::ParamsMap& params, std::string_view commandName);

}  // namespace hollin::cli
