// The HTTP server: a listening socket, a small pool of I/O threads and one stackful
// coroutine per connection that hands each request to a handler as an s3::Request and an
// s3::ResponseWriter. HTTP/1.1; HTTP/2 when a TLS client picks "h2" by ALPN or a plain one
// opens with the HTTP/2 preface, each stream then on a coroutine of its own. listen() and run()
// belong to one thread; stop() is safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "s3/http_types.h"
#include "util/error.h"

namespace hollin::http {

struct ServerOptions {
  // Longest wait for the next request on a kept-alive connection; zero: no limit.
  std::chrono::milliseconds idleTimeout{0};
  // Longest time from the first byte (or the connection's start) to a complete request
  // head, and for a TLS handshake: a slow sender cannot hold a connection forever.
  std::chrono::milliseconds headTimeout{std::chrono::seconds(30)};
  // Longest time one body read or response write may make no progress.
  std::chrono::milliseconds ioTimeout{std::chrono::minutes(5)};
  // Longest time one write of HTTP/2 frames may take; zero: ioTimeout.
  std::chrono::milliseconds http2WriteTimeout{0};
  // Largest request head accepted; a larger one gets 431 and the connection is closed.
  uint32_t headerLimit = 64 * 1024;
  // I/O threads; zero: one per CPU the process may run on.
  unsigned threads = 0;
  // Both set: serve TLS with this PEM certificate chain and private key.
  std::string certFile;
  std::string keyFile;
  // When set, kept equal to the number of open client connections.
  std::atomic<int64_t>* openConnections = nullptr;
  // Bytes that answers on their way out may hold in buffers, all connections together
  // (beyond it each gets a small share); zero: defaultAnswerMemory().
  size_t answerMemory = 0;
  // Client connections kept at once; zero: no limit. A connection beyond it closes the one
  // idle the longest; when none is idle, up to kReservedConnections more are taken for
  // requests to `reservedPath` paths only (others get 503), and beyond those new connections
  // are closed at once. Accepting never stops.
  size_t maxConnections = 0;
  // The paths served on those reserved connections (the operator endpoints).
  std::function<bool(std::string_view path)> reservedPath;
};

// Connections taken beyond ServerOptions::maxConnections for the reserved paths.
inline constexpr size_t kReservedConnections = 16;

// Called once per request on the connection's coroutine. It may block in body reads and
// writes (they yield underneath); it should not block on anything else for long.
using RequestHandler = std::function<void(s3::ResponseWriter&, s3::Request&)>;

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds a TCP listener to an IP literal (empty: every interface) and port (0: the system
  // picks one). Fails with "listen tcp ADDRESS: ..." when the address is unusable or taken.
  static Result<std::unique_ptr<Server>> listen(std::string_view ip, uint16_t port);

  // The bound address as the system reports it: "127.0.0.1:40123", "[::]:9000".
  std::string boundAddress() const;

  // Serves until stop(). Fails at once when the TLS files cannot be loaded, and later when
  // accepting fails for a reason other than a shortage of descriptors, buffers or memory
  // (those are retried with a growing pause).
  Status run(RequestHandler handler, const ServerOptions& options);

  // Stops accepting, closes every connection and makes run() return. Any thread, any time.
  void stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hollin::http
