// The options dictionaries a command line turns into and every handler receives.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace hollin::util {

// Option name to text: every option of the command is present (its default when not given);
// a boolean holds "true" or the empty text.
using ParamsMap = std::map<std::string, std::string, std::less<>>;

// Option name to list of texts, for list options.
using ListParamsMap = std::map<std::string, std::vector<std::string>, std::less<>>;

// The option's text, or the empty text when the dictionary has no such option. Valid until
// the dictionary changes.
const std::string& optionValue(const ParamsMap& params, std::string_view name);

}  // namespace hollin::util
