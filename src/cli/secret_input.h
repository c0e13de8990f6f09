// Secret keys given to the administration commands without showing them in the process list:
// "--secret-stdin" reads the secret from the first line of standard input, "--secret-file F"
// from the file F, and "--proxy-secret-file F" the proxy's secret from F. "--secret" and
// "--proxy-secret" keep working. Runs on the command's thread (reads std::cin).
#pragma once

#include "util/error.h"
#include "util/params.h"

namespace hollin::cli {

// Puts the secret given by "secret-stdin" or "secret-file" into params["secret"], and the one
// of "proxy-secret-file" into params["proxy-secret"]. Fails when a secret is given in more than
// one way, when the file cannot be read, or when the line or file holds no secret (a file of
// more than one line is refused). Trailing line breaks are not part of a secret.
Status readGivenSecrets(util::ParamsMap& params);

}  // namespace hollin::cli
