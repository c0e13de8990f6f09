#include "cli/account_command.h"

namespace hollin::cli {

Status handleAccount(const Command& /*sub*/, util::ParamsMap& /*params*/,
                     util::ListParamsMap& /*lists*/, std::ostream& /*output*/, bool /*json*/) {
  return fail("The \"account\" command is not available in this build");
}

}  // namespace hollin::cli
