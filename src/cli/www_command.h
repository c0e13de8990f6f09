// The "www" command: set, remove, get and list website publications.
// Single-threaded command handler.
#pragma once

#include <ostream>

#include "cli/command_table.h"
#include "util/error.h"
#include "util/params.h"

namespace hollin::cli {

// Runs the sub-command `sub` of "www" with the parsed options; prints its result to `output`
// (JSON when `json`). Returns the error to show otherwise.
Status handlePublications(const Command& sub, util::ParamsMap& params, util::ListParamsMap& lists,
                          std::ostream& output, bool json);

}  // namespace hollin::cli
