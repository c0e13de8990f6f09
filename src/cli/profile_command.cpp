#include "cli/profile_command.h"

namespace hollin::cli {

Status handleProfile(const Command& /*sub*/, util::ParamsMap& /*params*/,
                     util::ListParamsMap& /*lists*/, std::ostream& /*output*/, bool /*json*/) {
  return fail("The \"profile\" command is not available in this build");
}

}  // namespace hollin::cli
