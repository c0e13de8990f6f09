// The "profile" command: set, get, remove and list client profiles.
// Single-threaded command handler.
#pragma once

#include <ostream>

#include "cli/command_table.h"
#include "util/error.h"
#include "util/params.h"

namespace hollin::cli {

// Runs the sub-command `sub` of "profile"; prints the profile or the table to `output`.
Status handleProfile(const Command& sub, util::ParamsMap& params, util::ListParamsMap& lists,
                     std::ostream& output, bool json);

}  // namespace hollin::cli
