/*
 * Forwards a request to a remote S3 endpoint under the remote's own credentials and streams the
 * answer back to the caller. The request is rebuilt without the caller's signature data, with an
 * aws-chunked body decoded as it is read, then signed and sent. Nothing is written to the caller's
 * connection until the remote has answered. Once the status line is out, a failed read or write
 * can only end the transfer and be returned, not change the status.
 */
#include "s3/proxy.h"

#include <array>
#include <ctime>
#include <optional>

#include "s3/auth/signature.h"
#include "util/format.h"
#include "util/strings.h"

namespace hollin::s3 {
namespace {

// Headers about one connection, never passed on in either direction.
bool isHopByHop(std::string_view name) {
  // Entries must be lower case, since the name is lowered before it is compared.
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

// What the caller signed with stays here: the remote gets the proxy's signature only.
bool isCallerCredentialHeader(std::string_view lower) {
  // Expects a name already in lower case. Host and content-length go too, because the outgoing
  // request carries its own host and length.
  return lower == "authorization" || lower == "x-amz-security-token" || lower == "x-amz-date" ||
         lower == "host" || lower == "content-length";
}

// Covers the query parameters of presigned URLs, in both the version 4 and the older version 2
// form. Unlike header names, these are matched with their exact case.
bool isCallerCredentialQuery(std::string_view name) {
  return name == "X-Amz-Credential" || name == "X-Amz-Algorithm" || name == "X-Amz-SignedHeaders" ||
         name == "X-Amz-Signature" || name == "X-Amz-Security-Token" || name == "AWSAccessKeyId" ||
         name == "Signature" || name == "Expires";
}

// The plain bytes of an aws-chunked body, chunk signatures checked on the way.
class DechunkingReader final : public util::Reader {
 public:
  // raw is borrowed and must outlive the reader. Without signing inputs the chunks are decoded
  // with no signature check.
  DechunkingReader(util::Reader& raw, std::optional<ChunkSigningInputs> signing)
      : raw_(raw), dechunker_(std::move(signing)) {}
  // A decoding error keeps its message but always carries EINVAL, whatever code the dechunker
  // gave.
  Result<size_t> read(std::span<char> buf) override {
    auto got = dechunker_.read(raw_, buf);
    if (!got) {
      return fail(got.error().message, EINVAL);
    }
    return *got;
  }

 private:
  util::Reader& raw_;
  AwsDechunker dechunker_;
};

// Removes "aws-chunked" from a Content-Encoding list; empty when nothing else is left.
std::string withoutAwsChunked(std::string_view encoding) {
  // "aws-chunked, gzip" gives "gzip", and "AWS-Chunked" alone gives an empty string. Codings that
  // stay keep their case and lose surrounding spaces.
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

Status proxyThisRequest(Larder& larder, ServerWriter& out, const accounts::Remote& remote,
                        std::string_view location, Request& request,
                        const ChunkSigningInputs* signing) {
  if (remote.url.empty()) {
    return fail("proxyThisRequest: No proxy url was given");
  }
  if (!larder.proxyClient) {
    return fail("Failed to forward request: no HTTP client in this process");
  }
  Request forwarded;
  forwarded.method = request.method;
  forwarded.path = std::string(location);
  // The target sent later reuses this rawPath, so the escaped path must be set before the request
  // is signed.
  forwarded.rawPath = escapedRequestPath(forwarded);
  for (const auto& [name, values] : request.query) {
    if (!isCallerCredentialQuery(name)) {
      forwarded.query[name] = values;
    }
  }

  // A signed streaming body is decoded here, so the remote gets plain bytes of known length.
  const std::string payloadHash = std::string(request.headers.get("x-amz-content-sha256"));
  const bool streaming = payloadHash.starts_with("STREAMING-");
  std::optional<DechunkingReader> dechunked;
  util::Reader* body = request.body;
  int64_t length = request.contentLength;
  if (streaming && body != nullptr) {
    std::optional<ChunkSigningInputs> chunkSigning;
    // The prefix also matches the variant with a trailer. Such a body is refused before anything
    // is sent if there is no key to check it with; other streaming forms are decoded unchecked.
    if (payloadHash.starts_with("STREAMING-AWS4-HMAC-SHA256-PAYLOAD")) {
      if (signing == nullptr || signing->signingKey.empty()) {
        return fail("Chunk signatures cannot be verified without the request's signing key");
      }
      chunkSigning = *signing;
    }
    // The reader refers to the request's own body, and body then points into this optional, so
    // dechunked must stay alive until send has returned.
    dechunked.emplace(*body, std::move(chunkSigning));
    body = &*dechunked;
    // The request's Content-Length counts the chunk framing as well, so it is too large for the
    // decoded bytes. Without a readable decoded length, -1 marks it unknown.
    const auto decoded = util::parseDecimal(request.headers.get("x-amz-decoded-content-length"));
    length = decoded ? *decoded : -1;
  }
  for (const auto& [name, value] : request.headers.entries()) {
    const std::string lower = util::toLower(name);
    if (isHopByHop(lower) || isCallerCredentialHeader(lower)) {
      continue;
    }
    // These describe the chunked form of the body, which no longer exists after decoding.
    if (streaming && (lower == "x-amz-decoded-content-length" || lower == "x-amz-trailer" ||
                      lower == "x-amz-content-sha256")) {
      continue;
    }
    if (streaming && lower == "content-encoding") {
      if (std::string rest = withoutAwsChunked(value); !rest.empty()) {
        forwarded.headers.add(name, rest);
      }
      continue;
    }
    forwarded.headers.add(name, value);
  }
  if (streaming) {
    // The body is decoded while it is being sent, so its hash is not known when the headers are
    // signed. A body that is not streaming keeps the caller's hash, copied by the loop above.
    forwarded.headers.set("x-amz-content-sha256", "UNSIGNED-PAYLOAD");
  }

  std::string scheme = "https";
  std::string_view host = remote.url;
  // A url of "h:9000/base" gives scheme https and host "h:9000"; any path after the host is
  // dropped.
  if (const size_t separator = host.find("://"); separator != std::string_view::npos) {
    scheme = std::string(host.substr(0, separator));
    host.remove_prefix(separator + 3);
  }
  host = host.substr(0, host.find('/'));
  // Signing comes after the query and headers are final, because changing a signed part afterwards
  // would make the remote reject the signature.
  embedNewS3Signature(larder, forwarded, host, remote.access, remote.secret,
                      static_cast<int64_t>(time(nullptr)));

  OutgoingRequest outgoing;
  outgoing.method = forwarded.method;
  outgoing.scheme = scheme;
  outgoing.host = std::string(host);
  outgoing.target = forwarded.rawPath + "?" + forwarded.rawQuery;
  outgoing.headers = forwarded.headers;
  // A body the caller declared empty is sent as none; an unknown length goes chunked.
  outgoing.body = length == 0 ? nullptr : body;
  outgoing.contentLength = length == 0 ? 0 : length;
  auto sent = larder.proxyClient->send(outgoing);
  if (!sent) {
    return fail(util::formatText("Failed to forward request: %v", sent.error()));
  }
  IncomingResponse& response = **sent;

  // Straight to the connection: an answer of any size is never buffered.
  ResponseWriter& connection = out.inner();
  out.markFlushed();
  // Removal runs as a separate pass before adding. In a single loop, the second of two headers
  // with the same name would delete the first.
  for (const auto& [name, value] : response.headers.entries()) {
    const std::string lower = util::toLower(name);
    // This server's request id stays, so the answer matches this server's log.
    if (isHopByHop(lower) || lower == "x-amz-request-id" || lower == "x-amz-id-2") {
      continue;
    }
    connection.headers().remove(name);
  }
  for (const auto& [name, value] : response.headers.entries()) {
    const std::string lower = util::toLower(name);
    if (isHopByHop(lower) || lower == "x-amz-request-id" || lower == "x-amz-id-2") {
      continue;
    }
    connection.headers().add(name, value);
  }
  const bool isHead = util::toUpper(request.method) == "HEAD";
  // A Content-Length set on the connection earlier would survive the removal loop when the remote
  // sent none. HEAD is left alone, as no body follows it.
  if (!isHead && response.contentLength < 0) {
    // No declared length: the connection frames the answer (chunked).
    connection.headers().remove("Content-Length");
  }
  connection.writeHeader(response.status);
  if (isHead) {
    return {};
  }
  // One borrowed buffer serves the whole copy, so memory use does not grow with the size of the
  // answer.
  util::PooledBuffer buffer = larder.bufferPool.borrow();
  const std::span<char> chunk = buffer.span();
  for (;;) {
    auto got = response.body().read(chunk);
    if (!got) {
      return std::unexpected(got.error());
    }
    // A read of zero bytes is the end of the remote's body and the only successful way out of the
    // loop.
    if (*got == 0) {
      return {};
    }
    if (auto written = connection.write(chunk.first(*got)); !written) {
      return std::unexpected(written.error());
    }
  }
}

}  // namespace hollin::s3
