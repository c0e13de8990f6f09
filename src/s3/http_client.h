// The outgoing HTTP client as S3 code sees it: one request out, one answer with a streaming
// body back. The implementation (TCP and TLS, connection reuse) lives in client/, so nothing
// here names a socket or a Beast type. Implementations are safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "s3/http_types.h"
#include "util/error.h"
#include "util/reader.h"

namespace hollin::s3 {

struct OutgoingRequest {
  std::string method;
  std::string scheme;            // "http" or "https"
  std::string host;              // "name:port" or "name", as sent in the Host header
  std::string target;            // escaped path and query ("/b/k?uploads=")
  HeaderMap headers;             // sent as they are, after Host
  util::Reader* body = nullptr;  // borrowed; null for no body
  int64_t contentLength = 0;     // body bytes; -1 sends the body chunked
};

// An answer whose body is still on the connection. Reading the body to its end (read gives 0)
// lets the connection be reused; dropping it earlier closes the connection.
class IncomingResponse {
 public:
  virtual ~IncomingResponse() = default;
  int status = 0;
  std::string reason;
  HeaderMap headers;
  int64_t contentLength = -1;  // -1 when the answer declares none
  // Fails when the connection breaks or the body ends before its declared length.
  virtual util::Reader& body() = 0;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request and reads the answer's head. Fails on a transport problem (name,
  // connection, TLS, time-out); the message names the method, scheme, host and path, never
  // the query.
  virtual Result<std::unique_ptr<IncomingResponse>> send(const OutgoingRequest& request) = 0;
};

}  // namespace hollin::s3
