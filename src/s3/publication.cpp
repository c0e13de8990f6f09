#include "s3/publication.h"

namespace hollin::s3 {

// No publication is live until publications are loaded with the credential caches.
bool servePublication(Larder& /*larder*/, ServerWriter& /*out*/, Request& /*request*/,
                      const QueryMap& /*query*/) {
  return false;
}

}  // namespace hollin::s3
