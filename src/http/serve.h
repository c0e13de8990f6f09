// The `serve` command: listens, loads the credential caches, announces the address and
// serves every request through the Larder's serveHttp until the process ends.
#pragma once

#include <string>
#include <vector>

#include "http/address_channel.h"
#include "s3/larder.h"
#include "util/error.h"
#include "util/params.h"

namespace hollin::http {

// Options read: "ip", "port" (0 or not a number: the system picks a free port), "timeout"
// (seconds a kept-alive connection may idle; 0 or less: no limit), "cert-file" and
// "key-file" (both: HTTPS), "max-connections" (0: from the open file limit, which is raised
// to its hard limit first) and "answer-memory" (MiB; 0: sized to the machine).
// Without addrCh prints the banner and "Serving on ADDRESS" to standard output; when serving
// itself fails (a certificate that cannot be loaded, a broken listener) writes a dated line
// to standard error and ends the process with exit code 1.
// With addrCh announces "http://ADDRESS", "https://ADDRESS" or "error: MESSAGE" on it instead,
// returns serving failures as errors and returns success after addrCh->requestStop().
// Fails when the address is not an IP literal, cannot be bound, or when only one of the
// certificate and key files is given.
Status serve(s3::Larder& larder, const util::ParamsMap& params,
             const std::vector<std::string>& argv, AddressChannel* addrCh = nullptr);

}  // namespace hollin::http
