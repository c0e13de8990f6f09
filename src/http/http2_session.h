// HTTP/2 connections, on nghttp2: each stream becomes an s3::Request and an
// s3::ResponseWriter served by the same handler as HTTP/1.1, on a coroutine of its own.
// Internal to http/: the server hands over a connection once ALPN (or a plain client's
// preface) chose HTTP/2.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/error_code.hpp>

#include "http/answer_memory.h"
#include "http/connection_support.h"
#include "http/server.h"

namespace hollin::http {

// The byte stream under one HTTP/2 connection (plain TCP or TLS), so the session needs no
// Beast or OpenSSL types. One read and one write may be pending at the same time.
class Http2Transport {
 public:
  virtual ~Http2Transport() = default;
  virtual size_t readSome(boost::asio::mutable_buffer buffer, boost::asio::yield_context yield,
                          boost::system::error_code& ec) = 0;
  virtual void writeAll(boost::asio::const_buffer buffer, boost::asio::yield_context yield,
                        boost::system::error_code& ec) = 0;
  // Closes the socket at once: pending reads and writes end with an error.
  virtual void close() = 0;
  virtual bool isOpen() const = 0;
};

// What a client sends first on HTTP/2; a plain connection that opens with it speaks HTTP/2
// by prior knowledge.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The ALPN protocol name of HTTP/2.
inline constexpr std::string_view kHttp2AlpnName = "h2";

struct Http2Context {
  Http2Transport& transport;
  boost::asio::any_io_executor executor;  // the connection's strand
  const ServerOptions& options;
  const RequestHandler& handler;
  std::string remote;
  bool isTls = false;
  boost::asio::thread_pool& blocking;
  AnswerMemory& answerMemory;
  // Told when the connection begins and ends serving streams; may be null.
  ConnectionActivity* activity = nullptr;
};

// Serves one HTTP/2 connection until it ends. `received` holds bytes already read from the
// transport (the preface a plain client opened with). Returns once every stream's task has
// finished; the transport may still be open (after a GOAWAY), for the caller to close.
void serveHttp2(const Http2Context& context, boost::asio::yield_context yield,
                std::string_view received);

}  // namespace hollin::http
