// The front door: every request comes in by one door, chosen once (Larder::serveHttp, declared
// in larder.h), and every failure of an S3 door is answered at one point, the only writer of
// error documents and their log lines. Runs on the serving task of its request.
#pragma once

#include "s3/answers/server_writer.h"
#include "s3/http_types.h"
#include "s3/larder.h"

namespace hollin::s3 {

// The in-process entry: serves a request signed in its query or header (as the in-process
// client signs every request) through out, as the network's signed-request door would, its
// failure answered as an error document.
void handleS3(Larder& larder, ServerWriter& out, Request& request);

}  // namespace hollin::s3
