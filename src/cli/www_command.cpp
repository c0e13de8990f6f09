#include "cli/www_command.h"

namespace hollin::cli {

Status handlePublications(const Command& /*sub*/, util::ParamsMap& /*params*/,
                          util::ListParamsMap& /*lists*/, std::ostream& /*output*/, bool /*json*/) {
  return fail("The \"www\" command is not available in this build");
}

}  // namespace hollin::cli
