#include "s3/proxy.h"

namespace hollin::s3 {

Status proxyThisRequest(Larder& /*larder*/, ResponseWriter& /*out*/, const accounts::Remote& remote,
                        std::string_view /*location*/, Request& /*request*/) {
  return fail("proxying to " + remote.url + " is not available yet");
}

}  // namespace hollin::s3
