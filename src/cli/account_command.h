// The "account" command: create, update, inherit, get, revoke and list accounts of a local
// store, and the accounts table. Single-threaded command handler.
#pragma once

#include <ostream>
#include <set>
#include <string>

#include "cli/command_table.h"
#include "util/error.h"
#include "util/json.h"
#include "util/params.h"

namespace hollin::cli {

// Runs the sub-command `sub` of "account" with the parsed options; prints its result to
// `output` (JSON when `json`). "create" also writes a client profile for the new account and
// announces it on standard output. Returns the error to show otherwise.
Status handleAccount(const Command& sub, util::ParamsMap& params, util::ListParamsMap& lists,
                     std::ostream& output, bool json);

// A proxy object as one short text: its "url", "access" and "secret" joined by single spaces,
// cut to 17 characters and "..." when 21 characters or longer; empty without a URL.
std::string summarizeRemote(const util::Json& proxy);

// The accounts table: columns ACCESS and SECRET (when any record has them), then every other
// member name in ascending byte order except "publications"; one row per record, ordered by
// the first column.
std::string makeCredentialsTable(const util::Json& records,
                                 const std::set<std::string>& memberNames);

}  // namespace hollin::cli
