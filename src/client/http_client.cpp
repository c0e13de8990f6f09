/*
 * Sends HTTP requests over plain TCP or TLS connections and streams the answers' bodies back,
 * keeping finished connections for reuse. A request takes an idle connection for its scheme and
 * host, or opens one, writes head and body, then parses only the answer's head. The response then
 * owns the connection and pulls the body as the caller reads it. A read that finds the end of the
 * body hands the connection back to the client's pool, if the answer allows keep-alive. The pool
 * is the state that requests share, guarded by a mutex, while all network work runs on the calling
 * thread.
 */
#include "client/http_client.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "util/format.h"

namespace hollin::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Limit for an answer's head, status line and fields together; a longer one makes the header read
// fail.
constexpr size_t kHeadLimit = 64 * 1024;
// Counted per scheme and host. A connection returned when 16 are already idle there is closed
// instead of kept.
constexpr size_t kMaxIdlePerHost = 16;
constexpr size_t kBodyChunk = 256 * 1024;

// One connection with its own io_context, so requests on different connections never share
// an event loop and each call can run its operations to completion on the calling thread.
struct Connection {
  // Declared before the streams so that it is destroyed after them: their sockets and timers
  // belong to this context.
  asio::io_context ioc;
  // Once opened, a connection has either plain or secure set. lowest() relies on this and
  // dereferences plain whenever secure is empty.
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  // Bytes received but not yet parsed. It stays with the connection because a header read can also
  // pull in the start of the body.
  beast::flat_buffer buffer;
  std::chrono::steady_clock::time_point idleSince;
  std::string poolKey;

  beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : *plain; }

  // Runs one asynchronous operation to its end.
  template <class Start>
  error_code run(Start start) {
    // The handler overwrites this when the operation completes. It can safely refer to a local,
    // because run() returns only after the context has no work left.
    error_code result = asio::error::would_block;
    start([&result](error_code ec, auto&&...) { result = ec; });
    // An io_context that has run out of work stays stopped, so without the restart the second
    // operation on a connection would never run.
    ioc.restart();
    ioc.run();
    return result;
  }

  // Runs op on whichever stream is in use, so callers write each operation once for both. The
  // limit starts afresh with every call: it bounds one operation, not a whole request or body.
  template <class Op>
  error_code io(std::chrono::seconds limit, Op op) {
    lowest().expires_after(limit);
    if (secure) {
      return run([&](auto handler) { op(*secure, std::move(handler)); });
    }
    return run([&](auto handler) { op(*plain, std::move(handler)); });
  }

  // True when the peer has closed or sent something unasked: the connection cannot be reused.
  bool looksClosed() {
    char byte = 0;
    // Peeks without blocking or consuming. On a quiet, open connection this fails with EAGAIN; 0
    // means the peer closed, and 1 means stray bytes that would be taken for the start of the next
    // answer.
    const ssize_t got =
        ::recv(lowest().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
};

std::string describe(const s3::OutgoingRequest& request) {
  const std::string_view target = request.target;
  // The query is left out: presigned requests carry their signature there.
  return request.method + " " + request.scheme + "://" + request.host +
         std::string(target.substr(0, target.find('?')));
}

bool isIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// "name:port", "[v6]:port" or "name" into name and port.
std::pair<std::string, std::string> splitHostPort(std::string_view host, std::string_view scheme) {
  // The port stays text because the resolver takes it as a service name. "[::1]:9000" gives "::1"
  // and "9000"; "[::1]" gives "::1" and the scheme's default.
  std::string defaultPort = scheme == "https" ? "443" : "80";
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close != std::string_view::npos) {
      std::string name(host.substr(1, close - 1));
      if (close + 1 < host.size() && host[close + 1] == ':') {
        return {name, std::string(host.substr(close + 2))};
      }
      return {name, defaultPort};
    }
  }
  const size_t colon = host.rfind(':');
  // Only a single colon separates a port. "store:9000" is split, while a bare "::1" has several
  // colons and is kept whole with the default port.
  if (colon != std::string_view::npos && host.find(':') == colon) {
    return {std::string(host.substr(0, colon)), std::string(host.substr(colon + 1))};
  }
  return {std::string(host), defaultPort};
}

class ClientImpl;

// An answer that is also the reader of its own body, so the reference from body() lives only as
// long as the response. It shares ownership of the client, so the pool still exists when the body
// ends, even if the caller has let go of the client.
class ResponseImpl final : public s3::IncomingResponse, private util::Reader {
 public:
  ResponseImpl(std::shared_ptr<ClientImpl> client, std::unique_ptr<Connection> connection,
               std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> parser,
               std::chrono::seconds stall, std::string what)
      : client_(std::move(client)),
        connection_(std::move(connection)),
        parser_(std::move(parser)),
        stall_(stall),
        what_(std::move(what)) {}
  ~ResponseImpl() override;

  util::Reader& body() override { return *this; }

  // A plain-TCP body of known length is read straight from the socket into the caller's
  // buffer: one copy and no event loop per read.
  void readRaw(uint64_t length) {
    raw_ = true;
    rawLeft_ = length;
  }

 private:
  Result<size_t> read(std::span<char> out) override;
  Result<size_t> readDirect(std::span<char> out);
  void finish();

  std::shared_ptr<ClientImpl> client_;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> parser_;
  std::chrono::seconds stall_;
  std::string what_;
  bool raw_ = false;
  // Body bytes still to come in raw mode, including those already waiting in the connection's
  // buffer.
  uint64_t rawLeft_ = 0;
};

class ClientImpl final : public s3::HttpClient, public std::enable_shared_from_this<ClientImpl> {
 public:
  explicit ClientImpl(const HttpClientOptions& options) : options_(options) {}

  Status init() {
    error_code ec;
    // Leaves TLS 1.2 and later. These settings must be in place before the first request, since
    // each TLS stream takes them from the context when it is created.
    tls_.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1,
                     ec);
    tls_.set_default_verify_paths(ec);
    if (!options_.caFile.empty()) {
      // Adds to the default certificate paths set above rather than replacing them.
      tls_.load_verify_file(options_.caFile, ec);
      if (ec) {
        return fail("load CA file " + options_.caFile + ": " + ec.message());
      }
    }
    tls_.set_verify_mode(asio::ssl::verify_peer);
    return {};
  }

  // Any answer with a readable head counts as success here, whatever its status; errors are for
  // requests that got no answer.
  Result<std::unique_ptr<s3::IncomingResponse>> send(const s3::OutgoingRequest& request) override {
    const std::string what = describe(request);
    bool reused = false;
    auto connection = takeIdle(poolKey(request), reused);
    // Counts bytes drawn from the request's reader, which cannot be rewound here. Once it is above
    // 0, a second attempt would send a body with its beginning missing.
    size_t bodyTaken = 0;
    auto answer = attempt(request, connection, what, bodyTaken);
    // A kept-alive connection the server closed meanwhile: try once more on a new one when
    // no body byte has been consumed yet.
    if (!answer && reused && bodyTaken == 0) {
      // An empty pointer is what makes attempt() open a new connection.
      connection.reset();
      answer = attempt(request, connection, what, bodyTaken);
    }
    return answer;
  }

  void giveBack(std::unique_ptr<Connection> connection) {
    connection->idleSince = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    if (idle_.count(connection->poolKey) < kMaxIdlePerHost) {
      // Copied first because the connection holding the key is moved away in the same emplace
      // call.
      std::string key = connection->poolKey;
      idle_.emplace(std::move(key), std::move(connection));
    }
  }

 private:
  static std::string poolKey(const s3::OutgoingRequest& request) {
    return request.scheme + "://" + request.host;
  }

  std::unique_ptr<Connection> takeIdle(const std::string& key, bool& reused) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    while (true) {
      auto found = idle_.find(key);
      if (found == idle_.end()) {
        return nullptr;
      }
      std::unique_ptr<Connection> connection = std::move(found->second);
      idle_.erase(found);
      // Connections that idled too long or look closed are destroyed here, and the loop tries the
      // next one for the key. The peer can still close one just after this check, which is why
      // send() has its retry.
      if (now - connection->idleSince < options_.idleLimit && !connection->looksClosed()) {
        reused = true;
        return connection;
      }
    }
  }

  Result<std::unique_ptr<Connection>> open(const s3::OutgoingRequest& request,
                                           const std::string& what) {
    if (request.scheme != "http" && request.scheme != "https") {
      return fail(what + ": unsupported scheme \"" + request.scheme + "\"");
    }
    auto connection = std::make_unique<Connection>();
    connection->poolKey = poolKey(request);
    const auto [name, port] = splitHostPort(request.host, request.scheme);
    tcp::resolver resolver(connection->ioc);
    tcp::resolver::results_type endpoints;
    error_code ec = connection->run([&](auto handler) {
      // The results are copied out before the handler is called, since they are needed for the
      // connect after this operation has ended.
      resolver.async_resolve(name, port, [&endpoints, handler](error_code e, auto results) {
        endpoints = results;
        handler(e);
      });
    });
    if (ec) {
      return fail(what + ": resolve " + name + ": " + ec.message());
    }
    if (request.scheme == "https") {
      connection->secure.emplace(connection->ioc, tls_);
      SSL* ssl = connection->secure->native_handle();
      // An address is checked against the certificate's IP entries. A name is checked as a host
      // name and also sent as SNI, which does not admit address literals; servers use it to pick a
      // certificate.
      if (isIpLiteral(name)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
      } else {
        SSL_set_tlsext_host_name(ssl, name.c_str());
        SSL_set1_host(ssl, name.c_str());
      }
    } else {
      connection->plain.emplace(connection->ioc);
    }
    beast::tcp_stream& stream = connection->lowest();
    stream.expires_after(options_.connectTimeout);
    ec = connection->run([&](auto handler) {
      stream.async_connect(endpoints,
                           [handler](error_code e, const tcp::endpoint&) mutable { handler(e); });
    });
    if (ec) {
      return fail(what + ": connect: " + ec.message());
    }
    // The head and the body go out in separate writes: without this a small body waits for
    // the peer's delayed acknowledgement of the head (tens of milliseconds per request).
    stream.socket().set_option(tcp::no_delay(true), ec);
    if (connection->secure) {
      // The handshake gets the full connect limit again, not what the TCP connect left of it.
      connection->lowest().expires_after(options_.connectTimeout);
      ec = connection->run([&](auto handler) {
        connection->secure->async_handshake(asio::ssl::stream_base::client, std::move(handler));
      });
      if (ec) {
        return fail(what + ": TLS handshake: " + ec.message());
      }
    }
    return connection;
  }

  // One try on the given connection, or on a new one when it is null. On success the connection
  // moves into the response; on failure it stays with the caller, who drops it, so a connection in
  // an unknown state is not pooled.
  Result<std::unique_ptr<s3::IncomingResponse>> attempt(const s3::OutgoingRequest& request,
                                                        std::unique_ptr<Connection>& connection,
                                                        const std::string& what,
                                                        size_t& bodyTaken) {
    if (!connection) {
      auto opened = open(request, what);
      if (!opened) {
        return std::unexpected(opened.error());
      }
      connection = std::move(*opened);
    }
    Status sent = writeRequest(*connection, request, what, bodyTaken);
    // A server that refuses a request may answer before taking the whole body; its answer
    // says more than the broken write.
    auto parser = std::make_unique<bhttp::response_parser<bhttp::buffer_body>>();
    // Beast otherwise caps an answer's body at 8 MiB, which larger objects would exceed.
    parser->body_limit(boost::none);
    parser->header_limit(kHeadLimit);
    if (request.method == "HEAD") {
      // An answer to HEAD may state a Content-Length but carries no body; without this the parser
      // would wait for one.
      parser->skip(true);
    }
    error_code ec = connection->io(options_.stallTimeout, [&](auto& s, auto handler) {
      bhttp::async_read_header(s, connection->buffer, *parser,
                               [handler](error_code e, size_t) mutable { handler(e); });
    });
    if (ec) {
      // With no answer to explain matters, the write error is reported, as it came first.
      if (!sent) {
        return std::unexpected(sent.error());
      }
      return fail(what + ": read answer: " + ec.message());
    }
    const auto& head = parser->get();
    const int status = static_cast<int>(head.result_int());
    std::string reason(head.reason());
    s3::HeaderMap headers;
    for (const auto& field : head) {
      headers.add(field.name_string(), field.value());
    }
    const auto length = parser->content_length();
    // TLS bytes need decrypting and chunked ones decoding, so both stay with the parser, as do
    // bodies that end when the peer closes. This is worked out before the connection and parser
    // are moved into the response.
    const bool raw = !connection->secure && length && !parser->chunked() && !parser->is_done();
    auto response = std::make_unique<ResponseImpl>(shared_from_this(), std::move(connection),
                                                   std::move(parser), options_.stallTimeout, what);
    response->status = status;
    response->reason = std::move(reason);
    response->headers = std::move(headers);
    // -1 stands for a length the head does not give, as with a chunked body.
    response->contentLength = length ? static_cast<int64_t>(*length) : -1;
    if (raw) {
      response->readRaw(*length);
    }
    return response;
  }

  Status writeRequest(Connection& connection, const s3::OutgoingRequest& request,
                      const std::string& what, size_t& bodyTaken) {
    bhttp::request<bhttp::buffer_body> message;
    message.method_string(request.method);
    message.target(request.target);
    message.version(11);
    message.set(bhttp::field::host, request.host);
    for (const auto& [name, value] : request.headers.entries()) {
      message.insert(name, value);
    }
    const bool hasBody = request.body != nullptr && request.contentLength != 0;
    // A negative length means unknown, so the body goes out chunked. A PUT or POST without a body
    // still states a length of 0, while a GET without one sends no length.
    if (request.contentLength < 0 && request.body != nullptr) {
      message.chunked(true);
    } else if (request.contentLength > 0 || request.method == "PUT" || request.method == "POST") {
      message.content_length(static_cast<uint64_t>(std::max<int64_t>(request.contentLength, 0)));
    }
    message.body().data = nullptr;
    message.body().more = hasBody;
    bhttp::request_serializer<bhttp::buffer_body> serializer(message);
    // Only the head goes out here; the serializer keeps its place, and the writes below continue
    // from it.
    error_code ec = connection.io(options_.stallTimeout, [&](auto& s, auto handler) {
      bhttp::async_write_header(s, serializer,
                                [handler](error_code e, size_t) mutable { handler(e); });
    });
    if (ec) {
      return fail(what + ": send: " + ec.message());
    }
    if (!hasBody) {
      ec = connection.io(options_.stallTimeout, [&](auto& s, auto handler) {
        bhttp::async_write(s, serializer, [handler](error_code e, size_t) mutable { handler(e); });
      });
      return ec ? fail(what + ": send: " + ec.message()) : Status{};
    }
    std::vector<char> chunk(kBodyChunk);
    int64_t remaining = request.contentLength;
    while (true) {
      size_t want = chunk.size();
      if (remaining >= 0) {
        // A body of 600 KiB is read as 256, 256 and 88 KiB. Then want is 0, nothing is read, and
        // the last round only closes the message. With an unknown length, want stays at the full
        // chunk until the reader returns 0.
        want = static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(want)));
      }
      size_t got = 0;
      if (want > 0) {
        auto read = request.body->read(std::span(chunk.data(), want));
        if (!read) {
          return fail(what + ": read request body: " + read.error().message);
        }
        got = *read;
      }
      // The peer was promised the full length and would wait for the rest. If 1000 bytes were
      // declared and the reader stops after 600, the error says 400 bytes early.
      if (got == 0 && remaining > 0) {
        return fail(what + util::formatText(": request body ended %d bytes early", remaining));
      }
      bodyTaken += got;
      if (remaining > 0) {
        remaining -= static_cast<int64_t>(got);
      }
      message.body().data = got > 0 ? chunk.data() : nullptr;
      message.body().size = got;
      // The end is announced in a round of its own with no data, which for a chunked body writes
      // the final chunk.
      message.body().more = got > 0;
      ec = connection.io(options_.stallTimeout, [&](auto& s, auto handler) {
        bhttp::async_write(s, serializer, [handler](error_code e, size_t) mutable { handler(e); });
      });
      // The serializer's normal way of saying that it has sent this piece and wants the next one.
      if (ec == bhttp::error::need_buffer) {
        ec = {};
      }
      if (ec) {
        return fail(what + ": send body: " + ec.message());
      }
      if (got == 0) {
        return {};
      }
    }
  }

  HttpClientOptions options_;
  asio::ssl::context tls_{asio::ssl::context::tls_client};
  // Guards idle_ alone. A connection in use belongs to one request or response and needs no lock.
  std::mutex mutex_;
  std::multimap<std::string, std::unique_ptr<Connection>> idle_;
};

// A response dropped before a read has met the body's end closes its connection, so unread bytes
// cannot turn up in front of another request's answer.
ResponseImpl::~ResponseImpl() = default;

Result<size_t> ResponseImpl::readDirect(std::span<char> out) {
  if (rawLeft_ == 0 || out.empty()) {
    if (rawLeft_ == 0) {
      finish();
    }
    return 0;
  }
  // Never asks for more than this body has left: with 100 bytes to go and room for 4096, only 100
  // are requested.
  out = out.first(static_cast<size_t>(std::min<uint64_t>(out.size(), rawLeft_)));
  // Body bytes that came in with the head first.
  auto& buffered = connection_->buffer;
  if (buffered.size() > 0) {
    const size_t n = asio::buffer_copy(asio::buffer(out.data(), out.size()), buffered.data());
    buffered.consume(n);
    // If the head brought 300 bytes of a 1000-byte body, they are returned first and 700 remain
    // for the socket. When the buffer held the whole body, the next read sees 0 left and calls
    // finish().
    rawLeft_ -= n;
    return n;
  }
  const int fd = connection_->lowest().socket().native_handle();
  while (true) {
    const ssize_t got = ::recv(fd, out.data(), out.size(), MSG_DONTWAIT);
    if (got > 0) {
      rawLeft_ -= static_cast<uint64_t>(got);
      if (rawLeft_ == 0) {
        finish();
      }
      return static_cast<size_t>(got);
    }
    // Bytes are still owed at this point, so a close is reported as an error; returning 0 would
    // pass off a truncated body as complete.
    if (got == 0) {
      connection_.reset();
      return fail(what_ + ": the answer's body ended before its Content-Length");
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // Saved first because closing the socket in reset() can change errno.
      const int error = errno;
      connection_.reset();
      return fail(what_ + ": read answer body: " + errnoText(error));
    }
    pollfd wait{fd, POLLIN, 0};
    // Waits only after a receive found nothing. The limit covers one silence, not the whole body,
    // and a wait cut short by a signal goes back to the receive above.
    const int ready = ::poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(stall_).count()));
    if (ready == 0) {
      connection_.reset();
      return fail(what_ + ": read answer body: timed out");
    }
    if (ready < 0 && errno != EINTR) {
      const int error = errno;
      connection_.reset();
      return fail(what_ + ": read answer body: " + errnoText(error));
    }
  }
}

Result<size_t> ResponseImpl::read(std::span<char> out) {
  // The connection is gone once the body has ended or a read has failed, so an error is reported
  // only by the read that met it, and later reads return 0.
  if (!connection_) {
    return 0;
  }
  if (raw_) {
    return readDirect(out);
  }
  if (parser_->is_done() || out.empty()) {
    if (parser_->is_done()) {
      finish();
    }
    return 0;
  }
  auto& body = parser_->get().body();
  while (true) {
    // The parser writes straight into the caller's buffer and lowers size by what it stored: with
    // room for 4096 and 3096 left over, got is 1000.
    body.data = out.data();
    body.size = out.size();
    error_code ec = connection_->io(stall_, [&](auto& s, auto handler) {
      bhttp::async_read_some(s, connection_->buffer, *parser_,
                             [handler](error_code e, size_t) mutable { handler(e); });
    });
    // Means here that the caller's buffer is full, not that anything failed.
    if (ec == bhttp::error::need_buffer) {
      ec = {};
    }
    const size_t got = out.size() - body.size;
    if (ec == bhttp::error::partial_message) {
      connection_.reset();
      return fail(what_ + ": the answer's body ended before its Content-Length");
    }
    if (ec && !(ec == bhttp::error::end_of_stream && parser_->is_done())) {
      connection_.reset();
      return fail(what_ + ": read answer body: " + ec.message());
    }
    // A step may take in only chunk framing and yield no bytes. Returning 0 then would look like
    // the end of the body, so the loop reads on until there are bytes or the parser is done.
    if (got > 0) {
      return got;
    }
    if (parser_->is_done()) {
      finish();
      return 0;
    }
  }
}

void ResponseImpl::finish() {
  // Safe to call again after the connection has been handed over. Keep-alive is judged from the
  // parsed head, so it also holds in raw mode, where the parser never sees the body.
  if (connection_ && parser_->keep_alive()) {
    client_->giveBack(std::move(connection_));
  }
  connection_.reset();
}

}  // namespace

HttpClientOptions defaultHttpClientOptions() {
  HttpClientOptions options;
  // An unset variable leaves the options' own default; a set but empty one counts as no CA file in
  // init().
  if (const char* caFile = std::getenv(kCaFileVariable); caFile != nullptr) {
    options.caFile = caFile;
  }
  return options;
}

Result<std::shared_ptr<s3::HttpClient>> makeHttpClient(const HttpClientOptions& options) {
  // The client must be held by a shared_ptr, because each answer takes a share of it through
  // shared_from_this().
  auto client = std::make_shared<ClientImpl>(options);
  if (auto ready = client->init(); !ready) {
    return std::unexpected(ready.error());
  }
  return client;
}

}  // namespace hollin::client
