// The "account" command: create, update, inherit, get, revoke and list accounts.
// Single-threaded command handler.
#pragma once

#include <ostream>

#include "cli/command_table.h"
#include "util/error.h"
#include "util/params.h"

namespace hollin::cli {

// Runs the sub-command `sub` of "account" with the parsed options; prints its result to
// `output` (JSON when `json`). Returns the error to show otherwise.
Status handleAccount(const Command& sub, util::ParamsMap& params, util::ListParamsMap& lists,
                     std::ostream& output, bool json);

}  // namespace hollin::cli
