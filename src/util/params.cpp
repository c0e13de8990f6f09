/*
 * Looks options up by reference, with one shared empty text for missing names.
 */
#include "util/params.h"

namespace hollin::util {

const std::string& optionValue(const ParamsMap& params, std::string_view name) {
  static const std::string kNone;
  auto it = params.find(name);
  return it == params.end() ? kNone : it->second;
}

}  // namespace hollin::util
