// The Larder's HTTP entry: the door a request comes in by, chosen once, and the one point that
// answers the failures of the S3 doors. Runs on the serving task of its request.
#include "s3/front/serve_http.h"

#include <chrono>
#include <memory>
#include <optional>
#include <random>

#include "s3/answers/s3_errors.h"
#include "s3/answers/server_log.h"
#include "s3/auth/authentication.h"
#include "s3/auth/credential_cache.h"
#include "s3/auth/form_upload.h"
#include "s3/body/stream_adapters.h"
#include "s3/front/cors_answers.h"
#include "s3/front/operator_endpoints.h"
#include "s3/front/proxy.h"
#include "s3/front/publication.h"
#include "s3/front/router.h"
#include "s3/front/virtual_host.h"
#include "util/hex.h"

namespace hollin::s3 {
namespace {

using AccountPtr = std::shared_ptr<const accounts::LarderAccess>;

// The ways in, in the order they are tried.
enum class Door {
  OperatorEndpoint,  // liveness, readiness, metrics
  Invalidate,        // "larder-action: invalidate": reread the credential file
  CorsPreflight,     // a browser's OPTIONS, answered from the bucket's rules
  FormUpload,        // a browser form, signed in its fields
  Publication,       // no credentials, and a publication takes the path
  SignedRequest,     // signed in the header or the query, or anonymous
};

struct ChosenDoor {
  explicit ChosenDoor(Door way, std::optional<PublishedPath> path = std::nullopt)
      : door(way), published(std::move(path)) {}
  Door door;
  std::optional<PublishedPath> published;  // the publication's door only
};

// The door of a request that is not for the operator endpoints or the reload.
ChosenDoor chooseS3Door(const Larder& larder, const Request& request) {
  // Browsers send preflights without credentials; the bucket's rules answer them.
  if (request.method == "OPTIONS") {
    return ChosenDoor(Door::CorsPreflight);
  }
  // A browser form upload carries its signature in the form, ahead of its file.
  if (isFormUpload(request)) {
    return ChosenDoor(Door::FormUpload);
  }
  if (!hasCredentials(request)) {
    if (auto published = findPublishedPath(larder, request)) {
      return ChosenDoor(Door::Publication, std::move(published));
    }
  }
  return ChosenDoor(Door::SignedRequest);
}

ChosenDoor chooseDoor(const Larder& larder, const Request& request) {
  if (isOperatorPath(request)) {
    return ChosenDoor(Door::OperatorEndpoint);
  }
  // Unauthenticated by design: it only makes the server reread what it already trusts, and
  // at most once a second while the file stays the same.
  if (request.headers.get("larder-action") == "invalidate") {
    return ChosenDoor(Door::Invalidate);
  }
  return chooseS3Door(larder, request);
}

void serveInvalidate(const Larder& larder, Request& request) {
  request.operation = "Invalidate";
  auto refreshed = refreshStaleMainCache(larder.credentialLookup());
  if (!refreshed) {
    logServerError(larder, nullptr, "invalidate", "refreshMainCache", &refreshed.error());
  } else if (*refreshed) {
    logServerMessage(larder, nullptr, "invalidate", "", log::kInfo, log::kInfo,
                     "Refreshing main cache");
  }
}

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

// One network request in the metrics, when they are on: its bytes both ways, and its
// operation, status and time once it ends, whichever way it ends.
class CountedRequest {
 public:
  CountedRequest(Metrics* metrics, ResponseWriter& writer, Request& request)
      : metrics_(metrics), request_(request), restoreBody_(request), writer_(writer) {
    if (metrics_ == nullptr) {
      return;
    }
    metrics_->requestStarted();
    counted_.emplace(writer, *metrics_);
    if (request.body != nullptr) {
      body_.emplace(*request.body, [metrics = metrics_](std::span<const char> bytes) {
        metrics->addBytesReceived(bytes.size());
      });
      request.body = &*body_;
    }
  }
  ~CountedRequest() {
    if (metrics_ == nullptr) {
      return;
    }
    metrics_->requestEnded();
    if (counted_->sendFailed() && clientHasGone(request_)) {
      metrics_->recordCancelled(request_.operation);
      return;
    }
    metrics_->recordRequest(request_.operation, counted_->status(),
                            std::chrono::steady_clock::now() - started_);
  }
  CountedRequest(const CountedRequest&) = delete;
  CountedRequest& operator=(const CountedRequest&) = delete;

  ResponseWriter& writer() { return counted_ ? *counted_ : writer_; }

 private:
  Metrics* metrics_;
  Request& request_;
  const RestoreBody restoreBody_;
  ResponseWriter& writer_;
  std::optional<CountingWriter> counted_;
  std::optional<ObservingReader> body_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// 16 hex digits, different for every request of a run (64 random bits each).
std::string makeRequestId() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  const uint64_t value = generator();
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<uint8_t>(value >> (8 * (7 - i)));
  }
  return util::encodeHex(std::span<const uint8_t>(bytes, sizeof bytes));
}

// The logs an account asks for around one request served as it: the request's head now and
// the answer's head as it goes out (its request log), the body as it is read and the answer's
// body (its S3 data log). Gives the request its own body reader back when it goes.
class AccountLogs {
 public:
  AccountLogs(Larder& larder, ServerWriter& out, Request& request, const AccountPtr& account)
      : restoreBody_(request) {
    if (account == nullptr) {
      return;
    }
    logRequest(larder, account.get(), "S3 Request", request);
    // The hooks run when the writer is finished, after this request's stages returned: they
    // share the account and copy what they need of the request.
    if (!account->s3DataLog.empty()) {
      if (request.body != nullptr) {
        body_.emplace(*request.body, [&larder, account](std::span<const char> bytes) {
          logS3Data(larder, account.get(), "S3 Request", bytes);
        });
        request.body = &*body_;
      }
      out.addFlushHook([&larder, account](std::span<const char> body) {
        logS3Data(larder, account.get(), "S3 Response", body);
      });
    }
    if (!account->requestsLog.empty()) {
      out.addFlushHook([&larder, account, method = request.method, &out](std::span<const char>) {
        logResponse(larder, account.get(), "S3 Response", method, out.inner());
      });
    }
  }
  AccountLogs(const AccountLogs&) = delete;
  AccountLogs& operator=(const AccountLogs&) = delete;

 private:
  const RestoreBody restoreBody_;
  std::optional<ObservingReader> body_;
};

// The stages after authentication, whichever door produced the caller: the account's logs,
// then its proxy or the router.
S3Status serveAsCaller(Larder& larder, ServerWriter& out, Request& request, Caller& caller) {
  const AccountLogs logs(larder, out, request, caller.account);
  if (caller.form) {
    // The rest of the form is read through the account's data log too.
    caller.form->reader.setSource(*request.body);
  }
  if (caller.account != nullptr && !caller.account->proxy.url.empty()) {
    return serveProxied(larder, out, request, caller);
  }
  return serveS3ForAccount(larder, out, caller, request);
}

S3Status serveAuthenticated(Larder& larder, ServerWriter& out, Request& request,
                            S3Result<Caller> caller, AccountPtr& servedAs) {
  if (!caller) {
    request.operation = "Unauthenticated";
    return std::unexpected(std::move(caller.error()));
  }
  servedAs = caller->account;
  return serveAsCaller(larder, out, request, *caller);
}

// A publication's pages, or its S3 area served as the publication's account: looked up once
// by the publication's own keys, nothing signed or verified again.
S3Status servePublicationDoor(Larder& larder, ServerWriter& out, Request& request,
                              const PublishedPath& published, AccountPtr& servedAs) {
  if (!published.s3Area) {
    servePublishedPage(larder, out, published, request.method == "GET");
    return {};
  }
  auto inner = buildPublishedS3Request(request, published);
  if (!inner) {
    return std::unexpected(std::move(inner.error()));
  }
  const accounts::Remote& keys = published.publication->remote;
  if (!keys.url.empty()) {
    return proxyThisRequest(larder, out, keys, inner->path, *inner);
  }
  auto account = findAccountByKeys(larder, keys.access, keys.secret);
  if (!account) {
    // The visitor sent no access key: the document names none.
    S3Error failure = std::move(account.error());
    failure.extra.clear();
    return std::unexpected(std::move(failure));
  }
  servedAs = *account;
  Caller caller;
  caller.account = std::move(*account);
  return serveAsCaller(larder, out, *inner, caller);
}

S3Status enterS3Door(Larder& larder, ServerWriter& out, Request& request, const ChosenDoor& chosen,
                     AccountPtr& servedAs) {
  switch (chosen.door) {
    case Door::CorsPreflight:
      request.operation = "CorsPreflight";
      return serveCorsPreflight(larder, out, request);
    case Door::FormUpload:
      request.operation = "PostObject";
      return serveAuthenticated(larder, out, request, authenticateFormUpload(larder, request),
                                servedAs);
    case Door::Publication:
      request.operation = "Publication";
      return servePublicationDoor(larder, out, request, *chosen.published, servedAs);
    default:
      return serveAuthenticated(larder, out, request, authenticate(larder, request), servedAs);
  }
}

// Names the request, serves it through its S3 door and answers its failure: the one place
// where error documents are written.
void serveS3Door(Larder& larder, ServerWriter& out, Request& request, const ChosenDoor& chosen) {
  // Every answer names its request, so a user can find a failed one in the log.
  request.requestId = makeRequestId();
  out.headers().set("x-amz-request-id", request.requestId);
  out.headers().set("x-amz-id-2", request.requestId);
  AccountPtr servedAs;
  const S3Status done = enterS3Door(larder, out, request, chosen, servedAs);
  if (!done) {
    answerS3Error(larder, servedAs.get(), out, request,
                  request.operation.empty() ? std::string_view("front") : request.operation,
                  done.error());
  }
}

}  // namespace

void handleS3(Larder& larder, ServerWriter& out, Request& request) {
  serveS3Door(larder, out, request, chooseS3Door(larder, request));
}

void Larder::serveHttp(ResponseWriter& writer, Request& request) {
  // Before the door is chosen, so that a key such as "-/healthz" of a virtual-hosted bucket
  // stays an object.
  applyVirtualHost(request, virtualHostDomains);
  const ChosenDoor chosen = chooseDoor(*this, request);
  if (chosen.door == Door::OperatorEndpoint) {
    (void)serveOperatorEndpoint(*this, writer, request);
    return;
  }
  CountedRequest counted(metrics.get(), writer, request);
  if (chosen.door == Door::Invalidate) {
    serveInvalidate(*this, request);
    return;
  }
  auto out = openServerWriter(*this, counted.writer());
  // Finished on every way out, an escaping failure included, so what was buffered is sent.
  struct Finish {
    Larder& larder;
    ServerWriter* out;
    ~Finish() { finishServerWriter(larder, out); }
  } finish{*this, out.get()};
  serveS3Door(*this, *out, request, chosen);
}

}  // namespace hollin::s3
