// The one outgoing HTTP/1.1 client: TCP or TLS, one kept-alive connection pool per host,
// bodies streamed both ways. Safe to share between threads; each request runs on the
// calling thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "s3/http_client.h"

namespace hollin::client {

// Names a PEM file of extra trusted certificates (a self-signed test server's); the system
// trust store is always used as well.
inline constexpr const char* kCaFileVariable = "HOLLIN_CA_FILE";

struct HttpClientOptions {
  std::chrono::seconds connectTimeout{30};
  // How long one read or write may make no progress. There is no limit on a whole transfer.
  std::chrono::seconds stallTimeout{300};
  // A kept-alive connection idle longer than this is not reused.
  std::chrono::seconds idleLimit{30};
  std::string caFile;  // extra trusted certificates; empty for none
};

// A client that verifies TLS peers against the system trust store (and caFile) and the
// host name. Fails when caFile cannot be loaded.
Result<std::shared_ptr<s3::HttpClient>> makeHttpClient(const HttpClientOptions& options);

// The options above with caFile from the HOLLIN_CA_FILE environment variable.
HttpClientOptions defaultHttpClientOptions();

}  // namespace hollin::client
