#include "s3/front/proxy.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "s3/answers/server_log.h"
#include "s3/auth/signature.h"
#include "s3/front/authorization.h"
#include "util/digest.h"
#include "util/format.h"
#include "util/strings.h"

namespace hollin::s3 {
namespace {

// Headers about one connection, never passed on in either direction.
bool isHopByHop(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kNames = {"connection",
                                                              "keep-alive",
                                                              "proxy-connection",
                                                              "proxy-authenticate",
                                                              "proxy-authorization",
                                                              "te",
                                                              "trailer",
                                                              "transfer-encoding",
                                                              "upgrade",
                                                              "expect"};
  const std::string lower = util::toLower(name);
  for (std::string_view hop : kNames) {
    if (lower == hop) {
      return true;
    }
  }
  return false;
}

// The names a Connection header lists (lower-cased): fields meant for this hop only.
std::vector<std::string> connectionListed(const HeaderMap& headers) {
  std::vector<std::string> names;
  for (const std::string& value : headers.values("connection")) {
    for (const std::string& name : util::split(value, ",")) {
      names.push_back(util::toLower(util::trimSpace(name)));
    }
  }
  return names;
}

bool isListed(const std::vector<std::string>& listed, std::string_view lower) {
  return std::find(listed.begin(), listed.end(), lower) != listed.end();
}

// What the caller signed with stays here: the remote gets the proxy's signature only.
bool isCallerCredentialHeader(std::string_view lower) {
  return lower == "authorization" || lower == "x-amz-security-token" || lower == "x-amz-date" ||
         lower == "host" || lower == "content-length";
}

bool isCallerCredentialQuery(std::string_view name) {
  return name == "X-Amz-Credential" || name == "X-Amz-Algorithm" || name == "X-Amz-SignedHeaders" ||
         name == "X-Amz-Signature" || name == "X-Amz-Security-Token" || name == "X-Amz-Date" ||
         name == "X-Amz-Expires" || name == "AWSAccessKeyId" || name == "Signature" ||
         name == "Expires";
}

bool isSha256Hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Data bytes per chunk of a body this server signs chunk by chunk.
constexpr size_t kSignedChunkBytes = 64 * 1024;

constexpr std::string_view kChunkSignatureField = ";chunk-signature=";

size_t hexDigits(size_t n) {
  size_t digits = 1;
  while (n >= 16) {
    n /= 16;
    ++digits;
  }
  return digits;
}

// Bytes of one signed chunk of n data bytes: "hex(n);chunk-signature=<64>\r\n" data "\r\n".
int64_t signedChunkBytes(size_t n) {
  return static_cast<int64_t>(hexDigits(n) + kChunkSignatureField.size() + 64 + 2 + n + 2);
}

// The length of the signed aws-chunked form of a body of decoded bytes, final chunk included.
int64_t signedChunkedLength(int64_t decoded) {
  const auto size = static_cast<size_t>(decoded);
  const size_t full = size / kSignedChunkBytes;
  const size_t rest = size % kSignedChunkBytes;
  return static_cast<int64_t>(full) * signedChunkBytes(kSignedChunkBytes) +
         (rest > 0 ? signedChunkBytes(rest) : 0) + signedChunkBytes(0);
}

// Why the body could not be read to the remote, kept by the readers that met it: a forward
// that failed for its body blames the body, not the remote.
struct BodyFailure {
  std::optional<S3Error> failure;
  Status record(S3Error why) {
    const std::string message = why.detail.empty() ? why.message : why.detail;
    if (!failure) {
      failure = std::move(why);
    }
    return fail(message);
  }
};

// A plain body as signed aws-chunked data, each chunk signed in a chain from the forwarded
// request's own signature, so the remote checks every byte it stores. The plain body must
// hold exactly the declared number of bytes.
class ChunkSigningReader final : public util::Reader {
 public:
  ChunkSigningReader(util::Reader& plain, int64_t decodedLength, HeaderSignature seed,
                     BodyFailure& failure)
      : plain_(plain),
        left_(decodedLength),
        seed_(std::move(seed)),
        previous_(seed_.signature),
        failure_(failure) {
    data_.resize(kSignedChunkBytes);
  }

  Result<size_t> read(std::span<char> buf) override {
    if (pendingAt_ == pending_.size()) {
      if (finished_) {
        return 0;
      }
      if (auto made = nextChunk(); !made) {
        return std::unexpected(made.error());
      }
    }
    const size_t n = std::min(buf.size(), pending_.size() - pendingAt_);
    std::copy_n(pending_.data() + pendingAt_, n, buf.data());
    pendingAt_ += n;
    return n;
  }

 private:
  Status nextChunk() {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left_, kSignedChunkBytes));
    size_t got = 0;
    while (got < want) {
      auto n = plain_.read(std::span<char>(data_.data() + got, want - got));
      if (!n) {
        return std::unexpected(n.error());
      }
      if (*n == 0) {
        return failure_.record(s3Error(S3ErrorCode::IncompleteBody,
                                       "The body ended before its x-amz-decoded-content-length",
                                       "proxyThisRequest"));
      }
      got += *n;
    }
    left_ -= static_cast<int64_t>(got);
    if (got == 0) {
      // The declared length is reached: the plain body must end here too.
      char extra = 0;
      auto more = plain_.read(std::span<char>(&extra, 1));
      if (!more) {
        return std::unexpected(more.error());
      }
      if (*more != 0) {
        return failure_.record(s3Error(S3ErrorCode::InvalidRequest,
                                       "The body is longer than its x-amz-decoded-content-length",
                                       "proxyThisRequest"));
      }
      finished_ = true;
    }
    const std::string_view data(data_.data(), got);
    previous_ = signAwsChunk(seed_, previous_, util::getSha256HexString(data));
    pending_.clear();
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t digits = hexDigits(got); digits > 0; --digits) {
      pending_ += kHex[(got >> (4 * (digits - 1))) & 15];
    }
    pending_ += kChunkSignatureField;
    pending_ += previous_;
    pending_ += "\r\n";
    pending_ += data;
    pending_ += "\r\n";
    pendingAt_ = 0;
    return {};
  }

  util::Reader& plain_;
  int64_t left_;
  HeaderSignature seed_;
  std::string previous_;
  std::string data_;
  std::string pending_;
  size_t pendingAt_ = 0;
  bool finished_ = false;
  BodyFailure& failure_;
};

// The plain bytes of an aws-chunked body, chunk signatures checked on the way.
class DechunkingReader final : public util::Reader {
 public:
  DechunkingReader(util::Reader& raw, std::optional<ChunkSigningInputs> signing,
                   BodyFailure& failure)
      : raw_(raw), dechunker_(std::move(signing)), failure_(failure) {}
  Result<size_t> read(std::span<char> buf) override {
    auto got = dechunker_.read(raw_, buf);
    if (!got) {
      return std::unexpected(failure_.record(std::move(got.error())).error());
    }
    return *got;
  }

 private:
  util::Reader& raw_;
  AwsDechunker dechunker_;
  BodyFailure& failure_;
};

// The body as the remote receives it: a failure to read it that no reader above explained is
// the client's body breaking off.
class ForwardedBody final : public util::Reader {
 public:
  ForwardedBody(util::Reader& inner, BodyFailure& failure) : inner_(inner), failure_(failure) {}
  Result<size_t> read(std::span<char> buf) override {
    auto got = inner_.read(buf);
    if (!got) {
      (void)failure_.record(s3Error(S3ErrorCode::IncompleteBody,
                                    "read error: " + got.error().message, "proxyThisRequest"));
    }
    return got;
  }

 private:
  util::Reader& inner_;
  BodyFailure& failure_;
};

// Removes "aws-chunked" from a Content-Encoding list; empty when nothing else is left.
std::string withoutAwsChunked(std::string_view encoding) {
  std::vector<std::string> kept;
  for (const std::string& coding : util::split(encoding, ",")) {
    const std::string trimmed = std::string(util::trimSpace(coding));
    if (!trimmed.empty() && util::toLower(trimmed) != "aws-chunked") {
      kept.push_back(trimmed);
    }
  }
  return util::join(kept, ",");
}

}  // namespace

S3Status serveProxied(Larder& larder, ServerWriter& out, Request& request, const Caller& caller) {
  request.operation = "Proxy";
  if (caller.form) {
    return s3Fail(S3ErrorCode::NotImplemented, "form uploads are not forwarded for proxy accounts",
                  "serveProxied");
  }
  if (auto allowed = authorizeForwarding(caller, request); !allowed) {
    return allowed;
  }
  S3Status proxied = proxyThisRequest(larder, out, caller.account->proxy, request.path, request,
                                      caller.signing ? &*caller.signing : nullptr);
  // A relayed answer bypasses the writer's hooks; its head is logged like any other.
  if (out.isFlushed()) {
    logResponse(larder, caller.account.get(), "S3 Response", request.method, out.inner());
  }
  return proxied;
}

S3Status proxyThisRequest(Larder& larder, ServerWriter& out, const accounts::Remote& remote,
                          std::string_view location, Request& request,
                          const ChunkSigningInputs* signing) {
  if (remote.url.empty()) {
    return s3Fail(S3ErrorCode::InternalError, "proxyThisRequest: No proxy url was given",
                  "proxyThisRequest");
  }
  if (!larder.proxyClient) {
    return s3Fail(S3ErrorCode::BadGateway,
                  "Failed to forward request: no HTTP client in this process", "proxyThisRequest");
  }
  Request forwarded;
  forwarded.method = request.method;
  forwarded.path = std::string(location);
  forwarded.rawPath = escapedRequestPath(forwarded);
  for (const auto& [name, values] : request.query) {
    if (!isCallerCredentialQuery(name)) {
      forwarded.query[name] = values;
    }
  }

  // A streaming body is decoded here (its chunk signatures checked); one the client signed is
  // signed again, chunk by chunk, for the remote.
  const std::string payloadHash = std::string(request.headers.get("x-amz-content-sha256"));
  const bool streaming = payloadHash.starts_with("STREAMING-");
  const bool signedChunks =
      request.body != nullptr && payloadHash.starts_with("STREAMING-AWS4-HMAC-SHA256-PAYLOAD");
  BodyFailure bodyFailure;
  std::optional<ForwardedBody> watched;
  std::optional<DechunkingReader> dechunked;
  util::Reader* body = request.body;
  if (body != nullptr) {
    watched.emplace(*body, bodyFailure);
    body = &*watched;
  }
  int64_t length = request.contentLength;
  if (streaming && body != nullptr) {
    std::optional<ChunkSigningInputs> chunkSigning;
    if (signedChunks) {
      if (signing == nullptr || signing->signingKey.empty()) {
        return s3Fail(S3ErrorCode::InvalidSecurity,
                      "Chunk signatures cannot be verified without the request's signing key",
                      "proxyThisRequest");
      }
      chunkSigning = *signing;
    }
    dechunked.emplace(*body, std::move(chunkSigning), bodyFailure);
    body = &*dechunked;
    const auto decoded = util::parseDecimal(request.headers.get("x-amz-decoded-content-length"));
    length = decoded ? *decoded : -1;
  }
  if (signedChunks && length < 0) {
    return s3Fail(S3ErrorCode::InvalidSecurity,
                  "A signed streaming body must declare its x-amz-decoded-content-length",
                  "proxyThisRequest");
  }
  std::string contentEncoding;
  const std::vector<std::string> listed = connectionListed(request.headers);
  for (const auto& [name, value] : request.headers.entries()) {
    const std::string lower = util::toLower(name);
    if (isHopByHop(lower) || isCallerCredentialHeader(lower) || isListed(listed, lower) ||
        lower == "x-amz-content-sha256") {
      continue;
    }
    if (streaming && (lower == "x-amz-decoded-content-length" || lower == "x-amz-trailer")) {
      continue;
    }
    if (streaming && lower == "content-encoding") {
      contentEncoding = withoutAwsChunked(value);
      continue;
    }
    forwarded.headers.add(name, value);
  }

  // The remote checks the body against what the client vouched for: its payload hash, or
  // chunk signatures made here; UNSIGNED-PAYLOAD only where the client signed no payload.
  std::string forwardedHash;
  if (signedChunks) {
    forwardedHash = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
    forwarded.headers.add("Content-Encoding", contentEncoding.empty()
                                                  ? "aws-chunked"
                                                  : "aws-chunked," + contentEncoding);
    forwarded.headers.add("x-amz-decoded-content-length", std::to_string(length));
  } else {
    if (streaming && !contentEncoding.empty()) {
      forwarded.headers.add("Content-Encoding", contentEncoding);
    }
    if (isSha256Hex(payloadHash)) {
      forwardedHash = payloadHash;
    } else if (length == 0 || body == nullptr) {
      forwardedHash = util::getSha256HexString("");
    } else {
      forwardedHash = std::string(kUnsignedPayload);
    }
  }

  std::string scheme = "https";
  std::string_view host = remote.url;
  if (const size_t separator = host.find("://"); separator != std::string_view::npos) {
    scheme = std::string(host.substr(0, separator));
    host.remove_prefix(separator + 3);
  }
  host = host.substr(0, host.find('/'));
  HeaderSignature signature =
      signS3RequestHeaders(larder, forwarded, host, remote.access, remote.secret,
                           static_cast<int64_t>(time(nullptr)), forwardedHash);
  std::optional<ChunkSigningReader> resigned;
  if (signedChunks) {
    resigned.emplace(*body, length, std::move(signature), bodyFailure);
    body = &*resigned;
    length = signedChunkedLength(length);
  }

  OutgoingRequest outgoing;
  outgoing.method = forwarded.method;
  outgoing.scheme = scheme;
  outgoing.host = std::string(host);
  outgoing.target =
      forwarded.rawQuery.empty() ? forwarded.rawPath : forwarded.rawPath + "?" + forwarded.rawQuery;
  outgoing.headers = forwarded.headers;
  // A body the caller declared empty is sent as none; an unknown length goes chunked.
  outgoing.body = length == 0 ? nullptr : body;
  outgoing.contentLength = length == 0 ? 0 : length;
  auto sent = larder.proxyClient->send(outgoing);
  if (!sent && bodyFailure.failure) {
    return std::unexpected(std::move(*bodyFailure.failure));
  }
  if (!sent) {
    return s3Fail(S3ErrorCode::BadGateway,
                  util::formatText("Failed to forward request: %s", sent.error()),
                  "proxyThisRequest");
  }
  IncomingResponse& response = **sent;

  // Straight to the connection: an answer of any size is never buffered.
  ResponseWriter& connection = out.inner();
  out.markFlushed();
  const std::vector<std::string> listedBack = connectionListed(response.headers);
  for (const auto& [name, value] : response.headers.entries()) {
    const std::string lower = util::toLower(name);
    // This server's request id stays, so the answer matches this server's log.
    if (isHopByHop(lower) || isListed(listedBack, lower) || lower == "x-amz-request-id" ||
        lower == "x-amz-id-2") {
      continue;
    }
    connection.headers().remove(name);
  }
  for (const auto& [name, value] : response.headers.entries()) {
    const std::string lower = util::toLower(name);
    if (isHopByHop(lower) || isListed(listedBack, lower) || lower == "x-amz-request-id" ||
        lower == "x-amz-id-2") {
      continue;
    }
    connection.headers().add(name, value);
  }
  const bool isHead = request.method == "HEAD";
  if (!isHead && response.contentLength < 0) {
    // No declared length: the connection frames the answer (chunked).
    connection.headers().remove("Content-Length");
  }
  connection.writeHeader(response.status);
  if (isHead) {
    return {};
  }
  // From here the status is out: a failure can only be logged.
  auto relayFailed = [](std::string message) {
    S3Error failure = s3Error(S3ErrorCode::InternalError, std::move(message), "proxyThisRequest");
    failure.answered = true;
    return std::unexpected(std::move(failure));
  };
  util::PooledBuffer buffer = larder.bufferPool.borrow();
  const std::span<char> chunk = buffer.span();
  for (;;) {
    auto got = response.body().read(chunk);
    if (!got) {
      return relayFailed("relay the remote's answer: " + got.error().message);
    }
    if (*got == 0) {
      return {};
    }
    if (auto written = connection.write(chunk.first(*got)); !written) {
      return relayFailed("relay the remote's answer: " + written.error().message);
    }
  }
}

}  // namespace hollin::s3
