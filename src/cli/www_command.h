// The "www" command: set, remove, get and list website publications.
// Single-threaded command handler.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_table.h"
#include "store/store_source.h"
#include "util/error.h"
#include "util/json.h"
#include "util/params.h"

namespace hollin::cli {

// Runs the sub-command `sub` of "www" with the parsed options; prints its result to `output`
// (JSON when `json`). Returns the error to show otherwise.
Status handlePublications(const Command& sub, util::ParamsMap& params, util::ListParamsMap& lists,
                          std::ostream& output, bool json);

// "/" followed by the path without any leading or trailing "/" ("" and "/" give "/").
std::string normalizePublicationPath(std::string_view path);

// The absolute folder with "." and ".." pieces resolved and no trailing "/".
std::string cleanWebFolder(std::string_view folder);

// Replaces the account's publication under path (keeping its place) or appends one to the
// record under key; returns the stored element. Fails when another account holds the path.
Result<util::Json> setPublicationConfig(util::Json& all, const std::string& key,
                                        const std::string& path, const std::string& webFolder,
                                        const std::string& bucket);

// Removes the first publication of the record under key whose path is path.
Status removePublicationConfig(util::Json& all, const std::string& key, const std::string& path);

// Every publication of every account (unordered) and the table's column titles.
util::Json listAllPublications(const store::StoreSource& source, std::vector<std::string>& columns);

// The publications table, rows by path.
std::string makePublicationsTable(const util::Json& list, const std::vector<std::string>& columns);

}  // namespace hollin::cli
