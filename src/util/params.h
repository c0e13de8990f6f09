// The options dictionaries a command line turns into and every handler receives.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace hollin::util {

// Option name to text: every option of the command is present (its default when not given);
// a boolean holds "true" or the empty text.
using ParamsMap = std::map<std::string, std::string, std::less<>>;

// Option name to list of texts, for list options.
using ListParamsMap = std::map<std::string, std::vector<std::string>, std::less<>>;

}  // namespace hollin::util
