// The Larder's HTTP entry: the administrative cache reload, or one S3 request through a
// pooled ServerWriter and the router. Runs on the serving task of its request.
#include "s3/answers/server_log.h"
#include "s3/answers/server_writer.h"
#include "s3/auth/credential_cache.h"
#include "s3/larder.h"
#include "s3/router.h"
#include "util/strings.h"

namespace hollin::s3 {

void Larder::serveHttp(ResponseWriter& writer, Request& request) {
  // Unauthenticated by design: it only makes the server reread what it already trusts, and
  // at most once a second while the file stays the same.
  if (request.headers.get("larder-action") == "invalidate") {
    auto refreshed = refreshStaleMainCache(*this);
    if (!refreshed) {
      logServerError(*this, nullptr, "handleS3", "refreshMainCache", &refreshed.error());
    } else if (*refreshed) {
      logServerMessage(*this, nullptr, "handleS3", "", log::kInfo, log::kInfo,
                       "Refreshing main cache");
    }
    return;
  }
  auto out = openServerWriter(*this, writer);
  // Finished on every way out, an escaping failure included, so what was buffered is sent.
  struct Finish {
    Larder& larder;
    ServerWriter* out;
    ~Finish() { finishServerWriter(larder, out); }
  } finish{*this, out.get()};
  handleS3(*this, *out, request);
}

}  // namespace hollin::s3
