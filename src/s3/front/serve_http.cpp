// The Larder's HTTP entry: the operator endpoints, the administrative cache reload, or one S3
// request through a pooled ServerWriter and the router. Runs on the serving task of its
// request.
#include <chrono>
#include <optional>

#include "s3/answers/server_log.h"
#include "s3/answers/server_writer.h"
#include "s3/auth/credential_cache.h"
#include "s3/front/operator_endpoints.h"
#include "s3/front/router.h"
#include "s3/front/virtual_host.h"
#include "s3/larder.h"
#include "util/strings.h"

namespace hollin::s3 {
namespace {

// The request body, its bytes counted as they are read.
class CountingReader final : public util::Reader {
 public:
  CountingReader(util::Reader& inner, Metrics& metrics) : inner_(inner), metrics_(metrics) {}
  Result<size_t> read(std::span<char> buf) override {
    auto got = inner_.read(buf);
    if (got && *got > 0) {
      metrics_.addBytesReceived(*got);
    }
    return got;
  }

 private:
  util::Reader& inner_;
  Metrics& metrics_;
};

// The network writer, its body bytes counted; files still go out through the inner writer's
// zero-copy path.
class CountingWriter final : public ResponseWriter {
 public:
  CountingWriter(ResponseWriter& inner, Metrics& metrics) : inner_(inner), metrics_(metrics) {}
  HeaderMap& headers() override { return inner_.headers(); }
  void writeHeader(int status) override {
    if (status_ == 0) {
      status_ = status;
    }
    inner_.writeHeader(status);
  }
  Result<size_t> write(std::span<const char> data) override {
    if (status_ == 0) {
      status_ = 200;
    }
    auto wrote = inner_.write(data);
    if (wrote) {
      metrics_.addBytesSent(*wrote);
    } else {
      sendFailed_ = true;
    }
    return wrote;
  }
  Result<int64_t> sendFile(int fd, int64_t offset, int64_t length) override {
    if (status_ == 0) {
      status_ = 200;
    }
    auto sent = inner_.sendFile(fd, offset, length);
    if (sent && *sent > 0) {
      metrics_.addBytesSent(static_cast<uint64_t>(*sent));
    } else if (!sent) {
      sendFailed_ = true;
    }
    return sent;
  }
  int status() const { return status_; }
  // The answer did not get through to the client.
  bool sendFailed() const { return sendFailed_; }

 private:
  ResponseWriter& inner_;
  Metrics& metrics_;
  int status_ = 0;
  bool sendFailed_ = false;
};

void serveS3(Larder& larder, ResponseWriter& writer, Request& request) {
  // Unauthenticated by design: it only makes the server reread what it already trusts, and
  // at most once a second while the file stays the same.
  if (request.headers.get("larder-action") == "invalidate") {
    request.operation = "Invalidate";
    auto refreshed = refreshStaleMainCache(larder.credentialLookup());
    if (!refreshed) {
      logServerError(larder, nullptr, "handleS3", "refreshMainCache", &refreshed.error());
    } else if (*refreshed) {
      logServerMessage(larder, nullptr, "handleS3", "", log::kInfo, log::kInfo,
                       "Refreshing main cache");
    }
    return;
  }
  auto out = openServerWriter(larder, writer);
  // Finished on every way out, an escaping failure included, so what was buffered is sent.
  struct Finish {
    Larder& larder;
    ServerWriter* out;
    ~Finish() { finishServerWriter(larder, out); }
  } finish{larder, out.get()};
  handleS3(larder, *out, request);
}

}  // namespace

void Larder::serveHttp(ResponseWriter& writer, Request& request) {
  // Before the operator paths, so that a key such as "-/healthz" of a virtual-hosted bucket
  // stays an object.
  applyVirtualHost(request, virtualHostDomains);
  if (serveOperatorEndpoint(*this, writer, request)) {
    return;
  }
  if (!metrics) {
    serveS3(*this, writer, request);
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  metrics->requestStarted();
  CountingWriter counted(writer, *metrics);
  std::optional<CountingReader> countedBody;
  util::Reader* body = request.body;
  if (body) {
    countedBody.emplace(*body, *metrics);
    request.body = &*countedBody;
  }
  // Counted on every way out; an escaping failure still ends the request.
  struct Record {
    Metrics& metrics;
    Request& request;
    util::Reader* body;
    const CountingWriter& counted;
    std::chrono::steady_clock::time_point started;
    ~Record() {
      request.body = body;
      metrics.requestEnded();
      if (counted.sendFailed() && clientHasGone(request)) {
        metrics.recordCancelled(request.operation);
        return;
      }
      metrics.recordRequest(request.operation, counted.status(),
                            std::chrono::steady_clock::now() - started);
    }
  } record{*metrics, request, body, counted, started};
  serveS3(*this, counted, request);
}

}  // namespace hollin::s3
