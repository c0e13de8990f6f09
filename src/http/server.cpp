#include "http/server.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sys/sendfile.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "http/answer_memory.h"
#include "http/connection_deadline.h"
#include "http/connection_support.h"
#include "http/http2_session.h"
#include "http/request_framing.h"
#include "http/request_target.h"
#include "http/tls_direct_write.h"
#include "util/format.h"
#include "util/strings.h"

namespace hollin::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Unread request body a kept-alive connection may skip; past it the connection is closed.
constexpr size_t kMaxDrainBytes = 256 * 1024;
// Bytes a body read may take from the socket at once. Beast reads no more than the free room
// of the connection's buffer, which the head leaves at a few KiB: bodies would crawl in
// 4 KiB reads. The room is made while a body is read and given back afterwards, so idle
// connections stay small.
constexpr size_t kBodyReadRoom = 64 * 1024;
// The read buffer a kept-alive connection may hold between requests.
constexpr size_t kIdleBufferRoom = 16 * 1024;
// How long a closing connection waits for the peer's last bytes, so that unread input does
// not turn the close into a reset that destroys the answer at the peer.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// TLS writes from this size on go from OpenSSL straight to the socket: the stream's own path
// costs a buffer copy and a round of its machinery per 16 KiB record.
constexpr size_t kTlsDirectMinimum = 64 * 1024;
// The most of a file a TLS answer reads at once.
constexpr int64_t kTlsFilePiece = 256 * 1024;
// What a closing connection still reads of a body it answered early, within the time above:
// closing with a client's data unread resets the connection, and the client, still sending,
// never reads the answer.
constexpr size_t kLingerDrainBytes = 16 << 20;

// Threads for long blocking work (external programs, waits, flushes to disk), so it never
// holds a thread that serves connections. Many: concurrent flushes are what lets the file
// system commit several uploads in one journal transaction.
constexpr int kBlockingThreads = 64;

// Corks a socket (TCP_CORK) while a file streams out through it, so the head and the file
// leave in full segments: with TCP_NODELAY each step of sendfile would go out as a short
// segment of its own, which on loopback left large answers a quarter slower whenever the
// client ran on another CPU. Uncorking sends what is held at once.
class SocketCork {
 public:
  explicit SocketCork(tcp::socket& socket) : socket_(socket) { set(1); }
  ~SocketCork() { set(0); }
  SocketCork(const SocketCork&) = delete;
  SocketCork& operator=(const SocketCork&) = delete;

 private:
  // A socket the deadline closed meanwhile is left alone: its number may name another one.
  void set(int on) const {
    if (socket_.is_open()) {
      (void)::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    }
  }
  tcp::socket& socket_;
};

// Plain sockets underneath: every time limit is the connection's one deadline, not a timer
// per operation.
using TcpStream = tcp::socket;
using TlsStream = beast::ssl_stream<tcp::socket>;

std::string endpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) {
    return util::formatText("[%s]:%d", ep.address().to_string(), ep.port());
  }
  return util::formatText("%s:%d", ep.address().to_string(), ep.port());
}

// What accept() reports when the process or the system runs short of resources: wait and
// retry rather than give up serving.
bool isResourceShortage(const error_code& ec) {
  const int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

// Failures of one pending connection that accept() passes on; the listener is fine.
bool isConnectionFailure(const error_code& ec) {
  const int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == ECONNABORTED || v == EPROTO || v == ENETDOWN || v == ENOPROTOOPT || v == EHOSTDOWN ||
          v == ENONET || v == EHOSTUNREACH || v == EOPNOTSUPP || v == ENETUNREACH || v == EPERM ||
          v == EINTR || v == EAGAIN);
}

// Picks "h2" when the client offers it, else "http/1.1"; a client offering neither goes on
// without ALPN and gets HTTP/1.1.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void*) {
  static constexpr std::string_view kPreferred[] = {kHttp2AlpnName, "http/1.1"};
  for (const std::string_view wanted : kPreferred) {
    for (unsigned int i = 0; i < inLength;) {
      const unsigned int length = in[i];
      if (i + 1 + length > inLength) {
        break;
      }
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), length) == wanted) {
        *out = in + i + 1;
        *outLength = static_cast<unsigned char>(length);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + length;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

template <class Stream>
constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

// The peer closed or reset the connection. Only looks: the socket is not read, so a
// pipelined next request is left where it is.
bool peerHasGone(int socketFd) {
  pollfd probe{socketFd, POLLRDHUP, 0};
  return ::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The head's framing as refuseRequestFraming judges it.
std::optional<FramingRefusal> refuseFraming(const bhttp::request<bhttp::buffer_body>& head) {
  std::vector<std::string_view> codings;
  const auto [first, last] = head.equal_range(bhttp::field::transfer_encoding);
  for (auto it = first; it != last; ++it) {
    codings.emplace_back(it->value().data(), it->value().size());
  }
  return refuseRequestFraming(head.version(), head.count(bhttp::field::host), codings);
}

template <class Stream>
class NetworkBodyReader;

// One connection: reads request heads, serves each request through the handler, keeps the
// connection alive when both sides allow it. Lives on the connection's coroutine.
template <class Stream>
class Session {
 public:
  Session(Stream& stream, asio::yield_context yield, const ServerOptions& options,
          const RequestHandler& handler, std::string remote, asio::thread_pool& blocking,
          AnswerMemory& answerMemory, ConnectionActivity& activity, bool reservedOnly)
      : stream_(stream),
        yield_(yield),
        options_(options),
        handler_(handler),
        remote_(std::move(remote)),
        blocking_(blocking),
        answerMemory_(answerMemory),
        activity_(activity),
        reservedOnly_(reservedOnly),
        deadline_(lowest()) {}

  void run();

  tcp::socket& lowest() { return beast::get_lowest_layer(stream_); }
  [[nodiscard]] ConnectionDeadline::Step limitStep(std::chrono::milliseconds limit) {
    return deadline_.limit(limit);
  }
  void closeSocket() {
    error_code ignored;
    lowest().close(ignored);
  }
  // Writes every buffer or fails; the deadline covers the whole write.
  template <class Buffers>
  error_code writeAll(const Buffers& buffers) {
    error_code ec;
    if constexpr (!kIsTls<Stream>) {
      // Most answers fit in the socket's buffer at once: written here, they cost no round
      // through the event loop. The socket is non-blocking, so a full buffer returns at once.
      const size_t total = asio::buffer_size(buffers);
      const size_t sent = stream_.write_some(buffers, ec);
      if (!ec && sent == total) {
        return {};
      }
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        return ec;
      }
      ec = {};
      beast::buffers_suffix<Buffers> rest(buffers);
      rest.consume(sent);
      auto step = limitStep(options_.ioTimeout);
      asio::async_write(stream_, rest, yield_[ec]);
      return ec;
    }
    auto step = limitStep(options_.ioTimeout);
    asio::async_write(stream_, buffers, yield_[ec]);
    return ec;
  }

  Stream& stream_;
  asio::yield_context yield_;
  const ServerOptions& options_;
  const RequestHandler& handler_;
  std::string remote_;
  asio::thread_pool& blocking_;
  AnswerMemory& answerMemory_;
  ConnectionActivity& activity_;
  // Taken beyond the connection limit: serves one request to a reserved path, nothing else.
  bool reservedOnly_;
  const char* stackMark_ = nullptr;  // an address near the top of the coroutine's stack
  beast::flat_buffer buffer_;
  bool responseStarted_ = false;
  ConnectionDeadline deadline_;

 private:
  bool serveOne();
  error_code readHead(bhttp::request_parser<bhttp::buffer_body>& parser);
  void serveHttp2Connection();
  bool opensWithPreface();
  // Reads and drops the rest of a request body, up to kMaxDrainBytes; true when it ended.
  bool drainBody(NetworkBodyReader<Stream>& body);
  void sendPlainError(int status, std::string_view reason);
  void close(bool peerMaySend);
};

// The request body, read in pieces straight into the caller's buffer. A body of declared
// length is read past the parser: what followed the head in the connection's buffer first,
// then the socket into the caller's buffer, as much as it holds at once (one copy, few reads).
// A chunked body goes through the parser, which removes the framing.
template <class Stream>
class NetworkBodyReader final : public util::Reader {
 public:
  NetworkBodyReader(Session<Stream>& session, bhttp::request_parser<bhttp::buffer_body>& parser,
                    bool expectContinue)
      : session_(session), parser_(parser), expectContinue_(expectContinue) {
    if (!parser_.is_done() && !parser_.chunked() && parser_.content_length()) {
      remaining_ = static_cast<int64_t>(*parser_.content_length());
    }
  }

  Result<size_t> read(std::span<char> buf) override {
    if (failed_) {
      return fail(failure_);
    }
    if (done() || buf.empty()) {
      return 0;
    }
    if (!sendContinue()) {
      return fail(failure_);
    }
    if (remaining_ >= 0) {
      return readDeclared(buf);
    }
    error_code ec;
    if (session_.buffer_.capacity() - session_.buffer_.size() < kBodyReadRoom) {
      session_.buffer_.reserve(session_.buffer_.size() + kBodyReadRoom);
    }
    for (;;) {
      parser_.get().body().data = buf.data();
      parser_.get().body().size = buf.size();
      auto step = session_.limitStep(session_.options_.ioTimeout);
      bhttp::async_read_some(session_.stream_, session_.buffer_, parser_, session_.yield_[ec]);
      if (ec == bhttp::error::need_buffer) {
        ec = {};  // the caller's buffer is full: not a failure
      }
      if (ec) {
        return failWith("read request body", ec);
      }
      const size_t got = buf.size() - parser_.get().body().size;
      if (got > 0 || parser_.is_done()) {
        return got;
      }
    }
  }

  // True once the whole body has been read.
  bool done() const { return remaining_ >= 0 ? remaining_ == 0 : parser_.is_done(); }

  // Sends "100 Continue" once, when the client asked for it and no answer has started.
  bool sendContinue() {
    if (!expectContinue_ || continueSent_ || session_.responseStarted_) {
      return true;
    }
    continueSent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (error_code ec = session_.writeAll(asio::buffer(kContinue.data(), kContinue.size()))) {
      failWith("send 100 Continue", ec);
      return false;
    }
    return true;
  }

  bool failed() const { return failed_; }
  bool unanswered100() const { return expectContinue_ && !continueSent_; }
  // What is left of a declared body is more than a kept-alive connection skips. (A chunked
  // body's rest is of unknown length: it is tried.)
  bool tooLongToSkip() const { return remaining_ > static_cast<int64_t>(kMaxDrainBytes); }

 private:
  Result<size_t> readDeclared(std::span<char> buf) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, buf.size()));
    size_t got = 0;
    if (const size_t held = session_.buffer_.size(); held > 0) {
      got = std::min(held, want);
      std::memcpy(buf.data(), session_.buffer_.data().data(), got);
      session_.buffer_.consume(got);
    } else {
      error_code ec;
      auto step = session_.limitStep(session_.options_.ioTimeout);
      got = session_.stream_.async_read_some(asio::buffer(buf.data(), want), session_.yield_[ec]);
      if (ec) {
        return failWith("read request body",
                        ec == asio::error::eof ? error_code(bhttp::error::partial_message) : ec);
      }
    }
    remaining_ -= static_cast<int64_t>(got);
    return got;
  }

  std::unexpected<Error> failWith(std::string_view what, const error_code& ec) {
    failed_ = true;
    failure_ = util::formatText("%s: %s", what, ec.message());
    return fail(failure_);
  }

  Session<Stream>& session_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  bool expectContinue_;
  bool continueSent_ = false;
  bool failed_ = false;
  std::string failure_;
  int64_t remaining_ = -1;  // bytes of a declared-length body still to read; -1: the parser's
};

// The answer: the head goes out with the first body bytes (one write for a small answer),
// framed by the handler's Content-Length or else chunked.
template <class Stream>
class NetworkResponseWriter final : public s3::ResponseWriter {
 public:
  NetworkResponseWriter(Session<Stream>& session, NetworkBodyReader<Stream>& body, unsigned version,
                        bool isHead, bool keepAlive)
      : session_(session), body_(body), version_(version), isHead_(isHead), keepAlive_(keepAlive) {}

  s3::HeaderMap& headers() override { return headers_; }

  void writeHeader(int status) override {
    if (status_ != 0) {
      return;
    }
    status_ = (status < 100 || status > 999) ? 500 : status;
    frozen_ = headers_;
  }

  Result<size_t> write(std::span<const char> data) override {
    if (status_ == 0) {
      writeHeader(200);
    }
    if (failed_) {
      return fail(failure_);
    }
    if (!bodyAllowed()) {
      return data.size();
    }
    if (data.empty()) {
      return 0;
    }
    if (!headSent_) {
      buildHead(false);
    }
    size_t n = data.size();
    const bool overflow = declared_ >= 0 && bodySent_ + static_cast<int64_t>(n) > declared_;
    if (overflow) {
      n = static_cast<size_t>(declared_ - bodySent_);
    }
    if (auto sent = sendBody(data.first(n)); !sent) {
      return std::unexpected(sent.error());
    }
    if (overflow) {
      mustClose_ = true;
      return fail("wrote more than the declared Content-Length");
    }
    return n;
  }

  Result<int64_t> sendFile(int fd, int64_t offset, int64_t length) override {
    // A small file leaves with the head in one write: one system call and one segment
    // instead of a head, a mode switch and a sendfile.
    if (!headSent_ && length > 0 && length <= kSmallFile) {
      return sendSmallFile(fd, offset, length);
    }
    if constexpr (kIsTls<Stream>) {
      return sendFileTls(fd, offset, length);
    } else {
      return sendFileZeroCopy(fd, offset, length);
    }
  }

  // Ends the answer. Returns whether the connection may carry another request.
  bool finish(bool handlerFailed) {
    if (status_ == 0) {
      writeHeader(200);
    }
    if (failed_) {
      return false;
    }
    if (handlerFailed) {
      mustClose_ = true;
    }
    std::vector<asio::const_buffer> buffers;
    if (!headSent_) {
      buildHead(true);
      buffers.push_back(asio::buffer(head_));
      headSent_ = true;
      session_.responseStarted_ = true;
    }
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    if (chunked_) {
      buffers.push_back(asio::buffer(kLastChunk.data(), kLastChunk.size()));
    }
    if (!buffers.empty() && session_.writeAll(buffers)) {
      return false;
    }
    if (bodyAllowed() && declared_ >= 0 && bodySent_ < declared_) {
      return false;  // a short body: the peer must learn from the close that it ends here
    }
    return keepAlive_ && !mustClose_;
  }

 private:
  bool bodyAllowed() const { return !isHead_ && bodyAllowedForStatus(status_); }

  // Decides the framing and makes the head text from the headers frozen by writeHeader.
  void buildHead(bool finishing) {
    frozen_.remove("Transfer-Encoding");
    if (util::toLower(frozen_.get("Connection")).find("close") != std::string::npos) {
      mustClose_ = true;
    }
    frozen_.remove("Connection");
    const std::string_view declared = frozen_.get("Content-Length");
    if (!declared.empty()) {
      auto value = util::parseDecimal(util::trimSpace(declared));
      if (value && *value >= 0) {
        declared_ = *value;
      } else {
        frozen_.remove("Content-Length");
      }
    }
    if (bodyAllowed() && declared_ < 0) {
      if (finishing && bodySent_ == 0) {
        declared_ = 0;
        frozen_.set("Content-Length", "0");
      } else if (version_ >= 11) {
        chunked_ = true;
        frozen_.set("Transfer-Encoding", "chunked");
      } else {
        mustClose_ = true;  // HTTP/1.0 without a length: the close ends the body
      }
    }
    // An answer given before the body was read says whether the connection stays: not when
    // the rest will not be read, as for a client that waits on "100 Continue" (it may never
    // send the body) or a body too long to skip.
    if (!body_.done() && (body_.failed() || body_.unanswered100() || body_.tooLongToSkip())) {
      mustClose_ = true;
    }
    if (!keepAlive_ || mustClose_) {
      frozen_.set("Connection", "close");
    } else if (version_ < 11) {
      frozen_.set("Connection", "keep-alive");
    }
    if (!frozen_.contains("Date")) {
      frozen_.add("Date", httpDate());
    }
    const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status_));
    char statusText[16];
    const auto statusEnd = std::to_chars(statusText, statusText + sizeof statusText, status_).ptr;
    head_.clear();
    head_.reserve(512);
    head_ += "HTTP/1.1 ";
    head_.append(statusText, statusEnd);
    head_ += ' ';
    head_.append(reason.data(), reason.size());
    head_ += "\r\n";
    for (const auto& [name, value] : frozen_.entries()) {
      if (!isHeaderToken(name)) {
        continue;
      }
      head_ += name;
      head_ += ": ";
      appendCleanHeaderValue(head_, value);
      head_ += "\r\n";
    }
    head_ += "\r\n";
  }

  Status sendBody(std::span<const char> data) {
    if constexpr (kIsTls<Stream>) {
      if (!chunked_ && data.size() >= kTlsDirectMinimum) {
        return sendTlsDirect(data);
      }
    }
    std::vector<asio::const_buffer> buffers;
    if (!headSent_) {
      buffers.push_back(asio::buffer(head_));
    }
    char chunkHead[24];
    if (chunked_) {
      const int len = snprintf(chunkHead, sizeof chunkHead, "%zx\r\n", data.size());
      buffers.push_back(asio::buffer(chunkHead, static_cast<size_t>(len)));
    }
    buffers.push_back(asio::buffer(data.data(), data.size()));
    if (chunked_) {
      buffers.push_back(asio::buffer("\r\n", 2));
    }
    headSent_ = true;
    session_.responseStarted_ = true;
    if (auto ec = session_.writeAll(buffers)) {
      return markFailed("write response", ec);
    }
    bodySent_ += static_cast<int64_t>(data.size());
    return {};
  }

  Status sendTlsDirect(std::span<const char> data) {
    if (!headSent_) {
      headSent_ = true;
      session_.responseStarted_ = true;
      if (auto ec = session_.writeAll(asio::buffer(head_))) {
        return markFailed("write response", ec);
      }
    }
    auto& socket = session_.lowest();
    error_code ec;
    socket.native_non_blocking(true, ec);
    if (ec) {
      return markFailed("write response", ec);
    }
    auto sent = writeTlsDirect(session_.stream_.native_handle(), socket.native_handle(), data,
                               [this] { return !waitWritable(); });
    if (!sent) {
      failed_ = true;
      failure_ = "write response: " + sent.error().message;
      return fail(failure_);
    }
    bodySent_ += static_cast<int64_t>(data.size());
    return {};
  }

  std::unexpected<Error> markFailed(std::string_view what, const error_code& ec) {
    failed_ = true;
    failure_ = util::formatText("%s: %s", what, ec.message());
    return fail(failure_);
  }

  static constexpr int64_t kSmallFile = 16384;

  // Reads the whole range first; a file that ends early or fails to read takes the general
  // path, which sends what there is and reports the failure.
  Result<int64_t> sendSmallFile(int fd, int64_t offset, int64_t length) {
    const auto size = static_cast<size_t>(length);
    std::unique_ptr<char[]> data(new char[size]);
    size_t got = 0;
    while (got < size) {
      const ssize_t n = ::pread(fd, data.get() + got, size - got, offset + static_cast<off_t>(got));
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    if (got < size) {
      if constexpr (kIsTls<Stream>) {
        return sendFileTls(fd, offset, length);
      } else {
        return sendFileZeroCopy(fd, offset, length);
      }
    }
    auto written = write({data.get(), size});
    if (!written) {
      return std::unexpected(written.error());
    }
    return static_cast<int64_t>(*written);
  }

  Result<int64_t> sendFileZeroCopy(int fd, int64_t offset, int64_t length) {
    if (status_ == 0) {
      writeHeader(200);
    }
    if (failed_) {
      return fail(failure_);
    }
    if (!bodyAllowed()) {
      return length;
    }
    if (length <= 0) {
      return 0;
    }
    if (!headSent_) {
      buildHead(false);
    }
    int64_t want = length;
    const bool overflow = declared_ >= 0 && bodySent_ + want > declared_;
    if (overflow) {
      want = declared_ - bodySent_;
    }
    std::vector<asio::const_buffer> buffers;
    if (!headSent_) {
      buffers.push_back(asio::buffer(head_));
    }
    char chunkHead[24];
    if (chunked_) {
      const int len =
          snprintf(chunkHead, sizeof chunkHead, "%llx\r\n", static_cast<unsigned long long>(want));
      buffers.push_back(asio::buffer(chunkHead, static_cast<size_t>(len)));
    }
    headSent_ = true;
    session_.responseStarted_ = true;
    auto& socket = session_.lowest();
    const SocketCork cork(socket);
    if (!buffers.empty()) {
      if (auto ec = session_.writeAll(buffers)) {
        return markFailed("write response", ec);
      }
    }
    error_code ec;
    socket.native_non_blocking(true, ec);
    if (ec) {
      return markFailed("send file", ec);
    }
    off_t pos = static_cast<off_t>(offset);
    int64_t sent = 0;
    while (sent < want) {
      const size_t piece = static_cast<size_t>(std::min<int64_t>(want - sent, 1 << 30));
      const ssize_t n = ::sendfile(socket.native_handle(), fd, &pos, piece);
      if (n > 0) {
        sent += n;
        bodySent_ += n;
        continue;
      }
      if (n == 0) {
        failed_ = true;
        failure_ = "send file: the file ended early";
        return fail(failure_);
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN) {
        const int err = errno;
        failed_ = true;
        failure_ = errorFromErrno(err, "send file").message;
        return fail(failure_);
      }
      if ((ec = waitWritable())) {
        return markFailed("send file", ec);
      }
    }
    if (chunked_) {
      if (auto wec = session_.writeAll(asio::buffer("\r\n", 2))) {
        return markFailed("write response", wec);
      }
    }
    if (overflow) {
      mustClose_ = true;
      return fail("wrote more than the declared Content-Length");
    }
    return sent;
  }

  // A file over TLS, read in pieces into a buffer paid for by the answer memory. While the
  // socket takes nothing the buffer is let go, and the bytes OpenSSL still needs are read
  // again from the file when it does: an object file never changes, so they are the same.
  // After a stall the pieces start small (one record) and grow while the client keeps up.
  Result<int64_t> sendFileTls(int fd, int64_t offset, int64_t length) {
    if (status_ == 0) {
      writeHeader(200);
    }
    if (failed_) {
      return fail(failure_);
    }
    if (!bodyAllowed()) {
      return length;
    }
    if (length <= 0) {
      return 0;
    }
    if (!headSent_) {
      buildHead(false);
    }
    if (chunked_) {
      return s3::ResponseWriter::sendFile(fd, offset, length);  // framed through write()
    }
    int64_t want = length;
    const bool overflow = declared_ >= 0 && bodySent_ + want > declared_;
    if (overflow) {
      want = declared_ - bodySent_;
    }
    if (!headSent_) {
      headSent_ = true;
      session_.responseStarted_ = true;
      if (auto ec = session_.writeAll(asio::buffer(head_))) {
        return markFailed("write response", ec);
      }
    }
    auto& socket = session_.lowest();
    error_code ec;
    socket.native_non_blocking(true, ec);
    if (ec) {
      return markFailed("send file", ec);
    }
    AnswerBuffer piece;
    int64_t pieceSize = kTlsFilePiece;
    int64_t sent = 0;
    while (sent < want) {
      if (!piece) {
        piece = AnswerBuffer(session_.answerMemory_,
                             static_cast<size_t>(std::min(want - sent, pieceSize)));
      }
      const size_t size = static_cast<size_t>(std::min<int64_t>(want - sent, piece.size()));
      size_t got = 0;
      while (got < size) {
        const ssize_t n = ::pread(fd, piece.data() + got, size - got, offset + sent + got);
        if (n > 0) {
          got += static_cast<size_t>(n);
        } else if (n == 0 || errno != EINTR) {
          const int err = n == 0 ? 0 : errno;
          failed_ = true;
          failure_ = err == 0 ? std::string("send file: the file ended early")
                              : errorFromErrno(err, "send file").message;
          return fail(failure_);
        }
      }
      bool stalled = false;
      auto written = writeTlsAvailable(session_.stream_.native_handle(), socket.native_handle(),
                                       std::span<const char>(piece.data(), size), stalled);
      if (!written) {
        failed_ = true;
        failure_ = "write response: " + written.error().message;
        return fail(failure_);
      }
      sent += static_cast<int64_t>(*written);
      bodySent_ += static_cast<int64_t>(*written);
      if (stalled) {
        piece.reset();
        pieceSize = static_cast<int64_t>(kAnswerMemoryFloor);
        if ((ec = waitWritable())) {
          return markFailed("write response", ec);
        }
      } else if (pieceSize < kTlsFilePiece) {
        piece.reset();
        pieceSize = std::min(2 * pieceSize, kTlsFilePiece);
      }
    }
    if (overflow) {
      mustClose_ = true;
      return fail("wrote more than the declared Content-Length");
    }
    return sent;
  }

  // Waits until the socket takes more bytes, or the I/O time limit passes.
  error_code waitWritable() {
    auto step = session_.limitStep(session_.options_.ioTimeout);
    error_code ec;
    session_.lowest().async_wait(tcp::socket::wait_write, session_.yield_[ec]);
    return ec;
  }

  Session<Stream>& session_;
  NetworkBodyReader<Stream>& body_;
  unsigned version_;
  bool isHead_;
  bool keepAlive_;
  s3::HeaderMap headers_;
  s3::HeaderMap frozen_;
  int status_ = 0;
  std::string head_;
  bool headSent_ = false;
  bool chunked_ = false;
  bool mustClose_ = false;
  int64_t declared_ = -1;
  int64_t bodySent_ = 0;
  bool failed_ = false;
  std::string failure_;
};

// The connection's stream as the HTTP/2 session sees it.
template <class Stream>
class StreamTransport final : public Http2Transport {
 public:
  explicit StreamTransport(Stream& stream) : stream_(stream) {}

  size_t readSome(asio::mutable_buffer buffer, asio::yield_context yield, error_code& ec) override {
    return stream_.async_read_some(buffer, yield[ec]);
  }
  void writeAll(asio::const_buffer buffer, asio::yield_context yield, error_code& ec) override {
    if constexpr (kIsTls<Stream>) {
      if (buffer.size() >= kTlsDirectMinimum) {
        writeDirect(buffer, yield, ec);
        return;
      }
    }
    asio::async_write(stream_, buffer, yield[ec]);
  }
  void close() override {
    error_code ignored;
    beast::get_lowest_layer(stream_).close(ignored);
  }
  bool isOpen() const override { return beast::get_lowest_layer(stream_).is_open(); }

 private:
  // The session's watchdog closes the socket when a write takes too long, which ends the
  // wait for room.
  void writeDirect(asio::const_buffer buffer, asio::yield_context yield, error_code& ec) {
    auto& socket = beast::get_lowest_layer(stream_);
    socket.native_non_blocking(true, ec);
    if (ec) {
      return;
    }
    auto sent = writeTlsDirect(
        stream_.native_handle(), socket.native_handle(),
        std::span<const char>(static_cast<const char*>(buffer.data()), buffer.size()), [&] {
          socket.async_wait(tcp::socket::wait_write, yield[ec]);
          return !ec;
        });
    if (!sent && !ec) {
      ec = error_code(sent.error().code, boost::system::system_category());
    }
  }

  Stream& stream_;
};

template <class Stream>
bool choseHttp2(Stream& stream) {
  if constexpr (kIsTls<Stream>) {
    const unsigned char* name = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(stream.native_handle(), &name, &length);
    return std::string_view(reinterpret_cast<const char*>(name), name ? length : 0) ==
           kHttp2AlpnName;
  } else {
    return false;
  }
}

template <class Stream>
void Session<Stream>::serveHttp2Connection() {
  // No step limit here: the HTTP/2 session keeps its own, as a read and a write are pending
  // at once.
  StreamTransport<Stream> transport(stream_);
  const Http2Context context{transport, stream_.get_executor(), options_,  handler_,
                             remote_,   kIsTls<Stream>,         blocking_, answerMemory_,
                             &activity_};
  const auto received = buffer_.data();
  serveHttp2(context, yield_,
             std::string_view(static_cast<const char*>(received.data()), received.size()));
  if (transport.isOpen()) {
    close(true);
  }
}

// Reads the start of a plain connection: true when it is the HTTP/2 preface.
template <class Stream>
bool Session<Stream>::opensWithPreface() {
  error_code ec;
  auto step = limitStep(options_.headTimeout);
  for (;;) {
    const std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    const size_t compared = std::min(seen.size(), kHttp2Preface.size());
    if (seen.substr(0, compared) != kHttp2Preface.substr(0, compared)) {
      return false;
    }
    if (compared == kHttp2Preface.size()) {
      return true;
    }
    const size_t n = stream_.async_read_some(buffer_.prepare(4096), yield_[ec]);
    if (ec) {
      return false;  // the HTTP/1.1 reader meets the same end and closes
    }
    buffer_.commit(n);
  }
}

template <class Stream>
void Session<Stream>::run() {
  error_code ec;
  if constexpr (kIsTls<Stream>) {
    {
      auto step = limitStep(options_.headTimeout);
      stream_.async_handshake(asio::ssl::stream_base::server, yield_[ec]);
    }
    if (ec) {
      closeSocket();
      return;
    }
    if (choseHttp2(stream_)) {
      if (reservedOnly_) {
        closeSocket();
        return;
      }
      serveHttp2Connection();
      return;
    }
  } else {
    // Writes are tried at once (see writeAll) and must never wait in the system call.
    lowest().non_blocking(true, ec);
    if (ec) {
      closeSocket();
      return;
    }
    if (opensWithPreface()) {
      if (reservedOnly_) {
        closeSocket();
        return;
      }
      serveHttp2Connection();
      return;
    }
  }
  bool first = true;
  for (;;) {
    if (!first && buffer_.size() == 0) {
      // Between requests only the idle limit applies; the head limit starts with its bytes.
      auto step = limitStep(options_.idleTimeout);
      const size_t n = stream_.async_read_some(buffer_.prepare(4096), yield_[ec]);
      if (ec) {
        close(false);
        return;
      }
      buffer_.commit(n);
    }
    first = false;
    if (!serveOne()) {
      return;
    }
  }
}

template <class Stream>
bool Session<Stream>::serveOne() {
  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.header_limit(options_.headerLimit);
  parser.body_limit(boost::none);
  responseStarted_ = false;
  error_code ec = readHead(parser);
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      sendPlainError(431, "Request Header Fields Too Large");
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      sendPlainError(400, "Bad Request");
    } else {
      close(false);
    }
    return false;
  }
  activity_.busy();
  const auto& head = parser.get();
  if (auto refusal = refuseFraming(head)) {
    sendPlainError(refusal->status, refusal->reason);
    return false;
  }
  auto target = parseRequestTarget(std::string_view(head.target().data(), head.target().size()));
  if (!target) {
    sendPlainError(400, "Bad Request");
    return false;
  }
  s3::Request request;
  // Upper-cased here once: everything after compares the method as S3 names it.
  const auto method = head.method_string();
  request.method = util::toUpper(std::string_view(method.data(), method.size()));
  request.target = std::string(head.target());
  request.rawPath = std::move(target->rawPath);
  request.path = std::move(target->path);
  request.rawQuery = std::move(target->rawQuery);
  request.query = std::move(target->query);
  for (const auto& field : head) {
    request.headers.add(std::string_view(field.name_string().data(), field.name_string().size()),
                        std::string_view(field.value().data(), field.value().size()));
  }
  request.host = std::string(head[bhttp::field::host]);
  request.protocol = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  if (parser.content_length()) {
    request.contentLength = static_cast<int64_t>(*parser.content_length());
  } else {
    request.contentLength = parser.chunked() ? -1 : 0;
  }
  request.remoteAddress = remote_;
  request.isTls = kIsTls<Stream>;
  if (reservedOnly_ && !(options_.reservedPath && options_.reservedPath(request.path))) {
    sendPlainError(503, "Service Unavailable");
    return false;
  }
  PoolBlockingRunner blockingRunner(blocking_, yield_);
  request.blocking = &blockingRunner;
  request.clientGone = [socketFd = lowest().native_handle()] { return peerHasGone(socketFd); };
  const bool expectContinue =
      head.version() >= 11 &&
      util::equalsIgnoreCase(util::trimSpace(request.headers.get("Expect")), "100-continue");
  NetworkBodyReader<Stream> body(*this, parser, expectContinue);
  request.body = &body;
  // A client that asked may wait for the interim answer even when it has no body to send;
  // with nothing to withhold, it costs nothing to send it at once.
  if (expectContinue && parser.is_done() && !body.sendContinue()) {
    close(false);
    return false;
  }
  NetworkResponseWriter<Stream> writer(*this, body, head.version(), request.method == "HEAD",
                                       head.keep_alive() && !reservedOnly_);
  bool handlerFailed = false;
  try {
    handler_(writer, request);
  } catch (const boost::context::detail::forced_unwind&) {
    throw;  // the coroutine is being torn down; never swallow this
  } catch (const std::exception& e) {
    unpoisonDeadStack(stackMark_);
    handlerFailed = true;
    logLine(util::formatText("a request from %s failed unexpectedly: %s", remote_, e.what()));
  } catch (...) {
    unpoisonDeadStack(stackMark_);
    handlerFailed = true;
    logLine(util::formatText("a request from %s failed unexpectedly: unknown failure", remote_));
  }
  const bool reusable = writer.finish(handlerFailed) && !handlerFailed && !body.failed();
  if (!reusable || (!body.done() && (body.unanswered100() || !drainBody(body)))) {
    close(!body.failed() && !body.done());
    return false;
  }
  // An idle connection keeps a small buffer only; one grown for a body gives its room back.
  if (buffer_.capacity() > kIdleBufferRoom) {
    buffer_.shrink_to_fit();
  }
  activity_.idle();
  return true;
}

// Parses what the buffer holds before reading: a head that came with the last read costs no
// round through the event loop. Errors as Beast's own reader reports them.
template <class Stream>
error_code Session<Stream>::readHead(bhttp::request_parser<bhttp::buffer_body>& parser) {
  auto step = limitStep(options_.headTimeout);
  error_code ec;
  for (;;) {
    if (buffer_.size() > 0) {
      buffer_.consume(parser.put(buffer_.data(), ec));
      if (ec != bhttp::error::need_more) {
        return ec;  // a whole head, or a malformed one
      }
      ec = {};
    }
    const size_t room = std::clamp<size_t>(buffer_.capacity() - buffer_.size(), 4096, 65536);
    const size_t n = stream_.async_read_some(buffer_.prepare(room), yield_[ec]);
    if (ec == asio::error::eof) {
      return parser.got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
    }
    if (ec) {
      return ec;
    }
    buffer_.commit(n);
  }
}

template <class Stream>
bool Session<Stream>::drainBody(NetworkBodyReader<Stream>& body) {
  char scratch[8192];
  size_t total = 0;
  while (!body.done()) {
    auto got = body.read(std::span<char>(scratch, sizeof scratch));
    if (!got) {
      return false;
    }
    // The read that ends a chunked body may bring no data: only the last chunk and trailers.
    if (*got == 0 && !body.done()) {
      return false;
    }
    total += *got;
    if (total > kMaxDrainBytes) {
      return false;
    }
  }
  return true;
}

template <class Stream>
void Session<Stream>::sendPlainError(int status, std::string_view reason) {
  const std::string text = util::formatText(
      "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n%d "
      "%s",
      status, reason, status, reason);
  if (writeAll(asio::buffer(text))) {
    closeSocket();
    return;
  }
  close(true);
}

// With peerMaySend the close is graceful: the answer is followed by the end of the stream
// (and TLS close_notify), and whatever the client still sends is read and dropped for a
// moment, so that unread input does not turn the close into a reset that destroys the answer
// before the client has read it.
template <class Stream>
void Session<Stream>::close(bool peerMaySend) {
  if (peerMaySend) {
    auto step = limitStep(kLingerTime);
    error_code ec;
    if constexpr (kIsTls<Stream>) {
      // Ends once the client's close_notify came; a client still sending data makes it fail,
      // and the data is then dropped below as raw bytes.
      stream_.async_shutdown(yield_[ec]);
    } else {
      ec = asio::error::would_block;
    }
    if (ec && lowest().is_open()) {
      lowest().shutdown(tcp::socket::shutdown_send, ec);
      char scratch[4096];
      size_t total = 0;
      ec = {};
      while (!ec && total < kLingerDrainBytes) {
        total += lowest().async_read_some(asio::buffer(scratch), yield_[ec]);
      }
    }
  }
  closeSocket();
}

}  // namespace

struct Server::Impl {
  struct LiveConnection {
    asio::any_io_executor executor;
    std::function<void()> close;
    ConnectionActivity* activity;
  };

  // One event loop per thread, each serving the connections given to it from accept to
  // close: a connection's work never hops between threads (no strand, no cross-thread
  // wake-ups per step). The first loop also runs the acceptor.
  asio::io_context ioc{1};
  std::deque<asio::io_context> workers;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  size_t nextLoop = 0;  // used by the accept loop only
  asio::thread_pool blocking{kBlockingThreads};
  tcp::acceptor acceptor{ioc};
  std::string bound;
  std::optional<asio::ssl::context> tls;
  RequestHandler handler;
  ServerOptions options;
  std::optional<AnswerMemory> answerMemory;

  // Connections accepted and not yet ended, and those of them taken beyond the limit.
  std::atomic<size_t> connections{0};
  std::atomic<size_t> reservedInUse{0};

  std::mutex mu;  // guards the fields below
  std::map<uint64_t, LiveConnection> live;
  uint64_t nextId = 1;
  bool stopping = false;
  std::optional<Error> fatal;

  // Returns 0 when the server is stopping: the caller closes at once.
  uint64_t addConnection(asio::any_io_executor executor, std::function<void()> close,
                         ConnectionActivity* activity) {
    std::lock_guard lock(mu);
    if (stopping) {
      return 0;
    }
    const uint64_t id = nextId++;
    live.emplace(id, LiveConnection{std::move(executor), std::move(close), activity});
    if (options.openConnections) {
      options.openConnections->fetch_add(1, std::memory_order_relaxed);
    }
    return id;
  }

  void removeConnection(uint64_t id) {
    std::lock_guard lock(mu);
    if (live.erase(id) > 0 && options.openConnections) {
      options.openConnections->fetch_sub(1, std::memory_order_relaxed);
    }
  }

  void stopAll() {
    std::lock_guard lock(mu);
    if (stopping) {
      return;
    }
    stopping = true;
    // The further loops end once their connections have gone.
    for (auto& guard : keepRunning) {
      guard.reset();
    }
    asio::post(acceptor.get_executor(), [this] {
      error_code ec;
      acceptor.close(ec);
    });
    // Each close runs on its connection's loop, where the connection cannot be running.
    for (const auto& [id, connection] : live) {
      asio::post(connection.executor, [this, id = id] {
        std::lock_guard inner(mu);
        if (auto it = live.find(id); it != live.end()) {
          it->second.close();
        }
      });
    }
  }

  bool isStopping() {
    std::lock_guard lock(mu);
    return stopping;
  }

  // Closes the connection idle the longest, on its own loop and only if it is still idle by
  // then (a request that came meanwhile is served). False when no connection is idle.
  bool closeLongestIdle() {
    std::lock_guard lock(mu);
    uint64_t oldestId = 0;
    int64_t oldestSince = 0;
    for (const auto& [id, connection] : live) {
      const int64_t since = connection.activity->idleSince();
      if (since != 0 && !connection.activity->evicting && (oldestId == 0 || since < oldestSince)) {
        oldestId = id;
        oldestSince = since;
      }
    }
    if (oldestId == 0) {
      return false;
    }
    LiveConnection& oldest = live.at(oldestId);
    oldest.activity->evicting = true;
    asio::post(oldest.executor, [this, id = oldestId, since = oldestSince] {
      std::lock_guard inner(mu);
      if (auto it = live.find(id); it != live.end()) {
        it->second.activity->evicting = false;
        if (it->second.activity->idleSince() == since) {
          it->second.close();
        }
      }
    });
    return true;
  }

  template <class Stream>
  void runSession(Stream& stream, asio::yield_context yield, bool reservedOnly) {
    auto& lowest = beast::get_lowest_layer(stream);
    error_code ec;
    const auto peer = lowest.remote_endpoint(ec);
    ConnectionActivity activity;
    if (reservedOnly) {
      activity.busy();  // never closed for being idle: it serves one request
    }
    const uint64_t id = addConnection(
        stream.get_executor(),
        [&lowest] {
          error_code ignored;
          lowest.close(ignored);
        },
        &activity);
    if (id == 0) {
      lowest.close(ec);
      return;
    }
    struct Unregister {
      Impl* impl;
      uint64_t id;
      ~Unregister() { impl->removeConnection(id); }
    } unregister{this, id};
    Session<Stream> session(stream, yield, options, handler, ec ? "" : endpointText(peer), blocking,
                            *answerMemory, activity, reservedOnly);
    char mark = 0;
    session.stackMark_ = &mark;
    session.run();
  }

  void startSession(tcp::socket socket, bool reservedOnly) {
    auto executor = socket.get_executor();
    asio::spawn(
        executor, std::allocator_arg, CoroutineStack(),
        [this, reservedOnly, socket = std::move(socket)](asio::yield_context yield) mutable {
          // Counted from accept to here: the connection's end, however it comes.
          struct Ended {
            Impl* impl;
            bool reserved;
            ~Ended() {
              impl->connections.fetch_sub(1, std::memory_order_relaxed);
              if (reserved) {
                impl->reservedInUse.fetch_sub(1, std::memory_order_relaxed);
              }
            }
          } ended{this, reservedOnly};
          if (tls) {
            TlsStream stream(std::move(socket), *tls);
            runSession(stream, yield, reservedOnly);
          } else {
            TcpStream stream(std::move(socket));
            runSession(stream, yield, reservedOnly);
          }
        },
        [](std::exception_ptr failure) {
          if (!failure) {
            return;
          }
          try {
            std::rethrow_exception(failure);
          } catch (const std::exception& e) {
            logLine(util::formatText("http: connection failed: %s", e.what()));
          } catch (...) {
            logLine("http: connection failed");
          }
        });
  }

  void acceptLoop(asio::yield_context yield) {
    std::chrono::milliseconds backoff{0};
    for (;;) {
      // Connections go to the loops in turn.
      const size_t loop = nextLoop++ % (workers.size() + 1);
      tcp::socket socket(loop == 0 ? ioc : workers[loop - 1]);
      error_code ec;
      acceptor.async_accept(socket, yield[ec]);
      if (ec) {
        if (isStopping() || ec == asio::error::operation_aborted) {
          return;
        }
        if (isConnectionFailure(ec)) {
          continue;
        }
        if (!isResourceShortage(ec)) {
          {
            std::lock_guard lock(mu);
            fatal = Error{ec.value(), util::formatText("accept: %s", ec.message())};
          }
          stopAll();
          return;
        }
        // Out of descriptors or memory: pause so the connections being served can finish.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        logLine(util::formatText("http: Accept error: %s; retrying in %dms", ec.message(),
                                 static_cast<int64_t>(backoff.count())));
        asio::steady_timer timer(acceptor.get_executor(), backoff);
        timer.async_wait(yield[ec]);
        continue;
      }
      backoff = std::chrono::milliseconds(0);
      // Beyond the limit the longest idle connection makes room; with none idle, a few more
      // are taken for the operator paths, and past those the newcomer is closed at once.
      bool reservedOnly = false;
      if (options.maxConnections > 0 &&
          connections.load(std::memory_order_relaxed) >= options.maxConnections &&
          !closeLongestIdle()) {
        if (reservedInUse.load(std::memory_order_relaxed) >= kReservedConnections) {
          socket.close(ec);
          continue;
        }
        reservedOnly = true;
        reservedInUse.fetch_add(1, std::memory_order_relaxed);
      }
      connections.fetch_add(1, std::memory_order_relaxed);
      socket.set_option(tcp::no_delay(true), ec);
      socket.set_option(asio::socket_base::keep_alive(true), ec);
      startSession(std::move(socket), reservedOnly);
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::listen(std::string_view ip, uint16_t port) {
  auto impl = std::make_unique<Impl>();
  error_code ec;
  tcp::endpoint endpoint;
  const std::string shown = ip.find(':') != std::string_view::npos
                                ? util::formatText("[%s]:%d", ip, port)
                                : util::formatText("%s:%d", ip, port);
  auto failed = [&](std::string_view step) {
    return fail(util::formatText("listen tcp %s: %s%s", shown, step, ec.message()), ec.value());
  };
  if (ip.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), port);
  } else {
    auto address = asio::ip::make_address(std::string(ip), ec);
    if (ec) {
      return failed("");
    }
    endpoint = tcp::endpoint(address, port);
  }
  impl->acceptor.open(endpoint.protocol(), ec);
  if (ec && ip.empty()) {
    // No IPv6 on this host: every IPv4 interface instead.
    endpoint = tcp::endpoint(tcp::v4(), port);
    impl->acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) {
    return failed("socket: ");
  }
  if (ip.empty() && endpoint.protocol() == tcp::v6()) {
    impl->acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  impl->acceptor.bind(endpoint, ec);
  if (ec) {
    return failed("bind: ");
  }
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return failed("listen: ");
  }
  const auto local = impl->acceptor.local_endpoint(ec);
  if (ec) {
    return failed("");
  }
  impl->bound = endpointText(local);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::boundAddress() const { return impl_->bound; }

Status Server::run(RequestHandler handler, const ServerOptions& options) {
  // sendfile(2) and TLS writes to a peer that has gone raise SIGPIPE, whose default action
  // would end the whole server; the failed write is handled as an error instead.
  ::signal(SIGPIPE, SIG_IGN);
  Impl& impl = *impl_;
  impl.handler = std::move(handler);
  impl.options = options;
  impl.answerMemory.emplace(options.answerMemory > 0 ? options.answerMemory
                                                     : defaultAnswerMemory());
  if (!options.certFile.empty() && !options.keyFile.empty()) {
    impl.tls.emplace(asio::ssl::context::tls_server);
    auto& context = *impl.tls;
    error_code ec;
    context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                            asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                            asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                        ec);
    context.use_certificate_chain_file(options.certFile, ec);
    if (ec) {
      return fail(util::formatText("load certificate file %q: %s", options.certFile, ec.message()));
    }
    context.use_private_key_file(options.keyFile, asio::ssl::context::pem, ec);
    if (ec) {
      return fail(util::formatText("load key file %q: %s", options.keyFile, ec.message()));
    }
    if (SSL_CTX_check_private_key(context.native_handle()) != 1) {
      return fail(util::formatText("key file %q does not match certificate file %q",
                                   options.keyFile, options.certFile));
    }
    SSL_CTX_set_alpn_select_cb(context.native_handle(), selectAlpn, nullptr);
  }
  // More loops than usable CPUs would only take turns on them.
  const unsigned threads = options.threads ? options.threads : usableCpus();
  {
    std::lock_guard lock(impl.mu);
    if (impl.stopping) {
      return {};
    }
    for (unsigned i = 1; i < threads; ++i) {
      impl.keepRunning.push_back(asio::make_work_guard(impl.workers.emplace_back(1)));
    }
  }
  asio::spawn(
      impl.acceptor.get_executor(), [&impl](asio::yield_context yield) { impl.acceptLoop(yield); },
      [](std::exception_ptr failure) {
        if (failure) {
          std::rethrow_exception(failure);
        }
      });
  auto runLoop = [&impl](asio::io_context& loop) {
    for (;;) {
      try {
        loop.run();
        return;
      } catch (const std::exception& e) {
        logLine(util::formatText("http: %s", e.what()));
        std::lock_guard lock(impl.mu);
        impl.fatal = Error{0, e.what()};
      }
      impl.stopAll();
    }
  };
  std::vector<std::thread> pool;
  for (auto& loop : impl.workers) {
    pool.emplace_back(runLoop, std::ref(loop));
  }
  runLoop(impl.ioc);
  for (auto& thread : pool) {
    thread.join();
  }
  std::lock_guard lock(impl.mu);
  if (impl.fatal) {
    return std::unexpected(*impl.fatal);
  }
  return {};
}

void Server::stop() { impl_->stopAll(); }

}  // namespace hollin::http
