/*
 * Answers plain-text operator requests under one path prefix. The entry point claims a request by
 * that prefix, checks its method and picks a handler by exact path; each claimed request ends in
 * one shared helper that sends headers, status and body. Liveness touches no state, readiness
 * creates and removes a file in the store's top folder, and metrics are rendered only after a
 * bearer token check.
 */
#include "s3/front/operator_endpoints.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "s3/larder.h"
#include "s3/metrics.h"
#include "store/store_setup.h"
#include "util/digest.h"
#include "util/secure_random.h"
#include "util/strings.h"

namespace hollin::s3 {
namespace {

// Headers are set before writeHeader sends the head. A HEAD answer carries the Content-Length a
// GET would have, but no body.
void answer(ResponseWriter& writer, const Request& request, int status, std::string_view type,
            std::string_view body) {
  writer.headers().set("Content-Type", type);
  writer.headers().set("Cache-Control", "no-store");
  writer.headers().set("Content-Length", std::to_string(body.size()));
  writer.writeHeader(status);
  if (request.method != "HEAD" && !body.empty()) {
    (void)writer.write(std::span<const char>(body.data(), body.size()));
  }
}

void answerText(ResponseWriter& writer, const Request& request, int status, std::string_view body) {
  answer(writer, request, status, "text/plain; charset=utf-8", body);
}

// The folder holding the credential file: the store's top.
std::string storeTop(const store::StoreSource& source) {
  std::string path = store::credentialFilePath(source);
  const size_t slash = path.rfind('/');
  // "/data/keys" gives "/data", "/keys" gives "/" rather than an empty string, and a bare "keys"
  // gives ".".
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

void serveReadiness(Larder& larder, ResponseWriter& writer, Request& request) {
  Status probed;
  // A hung network file system must stall the probe, not an I/O thread.
  runBlocking(request, [&] { probed = probeStoreWritable(larder); });
  if (probed) {
    answerText(writer, request, 200, "ready\n");
  } else {
    answerText(writer, request, 503, "not ready: " + probed.error().message + "\n");
  }
}

void serveMetrics(Larder& larder, ResponseWriter& writer, Request& request) {
  // Checked before the token, so disabled metrics answer 404 whatever the caller sends.
  if (!larder.metrics) {
    answerText(writer, request, 404, "metrics are not enabled\n");
    return;
  }
  if (!bearerTokenMatches(request.headers.get("Authorization"), larder.metricsToken)) {
    writer.headers().set("WWW-Authenticate", "Bearer realm=\"hollin\"");
    answerText(writer, request, 401, "unauthorized\n");
    return;
  }
  answer(writer, request, 200, "text/plain; version=0.0.4; charset=utf-8",
         larder.metrics->render());
}

}  // namespace

bool bearerTokenMatches(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kScheme = "bearer ";
  // An empty configured token matches nothing, so metrics without one answer 401. The size check
  // comes first so a short header is never taken for the scheme; the scheme ignores case, the
  // token does not.
  if (token.empty() || authorization.size() < kScheme.size() ||
      util::toLower(authorization.substr(0, kScheme.size())) != kScheme) {
    return false;
  }
  // Digests of equal length, so the comparison reveals neither content nor length.
  return util::constantTimeEquals(util::getSha256HexString(authorization.substr(kScheme.size())),
                                  util::getSha256HexString(token));
}

Status probeStoreWritable(const store::StoreSource& source) {
  const std::string top = storeTop(source);
  struct stat st {};
  // stat follows links, so a top folder reached through a symbolic link passes the directory check
  // below.
  if (::stat(top.c_str(), &st) != 0) {
    return std::unexpected(errorFromErrno(errno, "store " + top));
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail("store " + top + ": not a directory", ENOTDIR);
  }
  auto random = util::makeRandomKey256("readiness");
  if (!random) {
    return std::unexpected(random.error());
  }
  // A hidden name the janitor and listings never see as an object or staging file.
  const std::string probe = top + "/.hollin-ready-" + random->substr(0, 16);
  // O_EXCL makes the open fail if the name already exists, so the unlink below can only remove a
  // file this probe created.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(errorFromErrno(errno, "store " + top + " is not writable"));
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

bool isOperatorPath(const Request& request) {
  return std::string_view(request.path).starts_with(kOperatorPrefix);
}

// The method is checked before the path: a POST to an unknown operator path gets 405, a GET 404.
// True means answered, even with an error, so the caller must not answer again.
bool serveOperatorEndpoint(Larder& larder, ResponseWriter& writer, Request& request) {
  if (!isOperatorPath(request)) {
    return false;
  }
  const std::string& method = request.method;
  if (method != "GET" && method != "HEAD") {
    writer.headers().set("Allow", "GET, HEAD");
    answerText(writer, request, 405, "method not allowed\n");
    return true;
  }
  if (request.path == kLivenessPath) {
    answerText(writer, request, 200, "ok\n");
  } else if (request.path == kReadinessPath) {
    serveReadiness(larder, writer, request);
  } else if (request.path == kMetricsPath) {
    serveMetrics(larder, writer, request);
  } else {
    answerText(writer, request, 404, "not found\n");
  }
  return true;
}

}  // namespace hollin::s3
