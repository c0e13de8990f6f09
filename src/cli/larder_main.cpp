#include "cli/larder_main.h"

namespace hollin::cli {

int larderMain(const std::vector<std::string>& /*args*/, std::istream* /*input*/,
               std::ostream& /*output*/, bool /*isTest*/) {
  return 1;
}

}  // namespace hollin::cli
