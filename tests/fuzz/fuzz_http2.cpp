// The HTTP/2 server session: the fuzzer's bytes are what a client sends on the connection
// (after the preface, which the harness then hands over as already read, or including it),
// read from an in-memory transport in pieces of varying size, with the other tasks of the
// connection running between the pieces. The handler reads each request's body and answers
// it in a few ways: echoed, larger than the response buffer, shorter than declared, failing.
// Every input must end with the connection's coroutine finished and nothing left waiting.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http/connection_support.h"
#include "http/http2_session.h"
#include "input_helpers.h"

using namespace hollin;
namespace asio = boost::asio;

namespace {

// Turns the transport gives the connection's other tasks once the client's bytes ran out,
// before the client hangs up: enough for pending answers to be framed and written.
constexpr int kTurnsBeforeHangUp = 32;

class MemoryTransport final : public http::Http2Transport {
 public:
  MemoryTransport(asio::any_io_executor executor, std::string_view text, std::vector<size_t> pieces)
      : executor_(std::move(executor)), text_(text), pieces_(std::move(pieces)) {}

  size_t readSome(asio::mutable_buffer buffer, asio::yield_context yield,
                  boost::system::error_code& ec) override {
    for (;;) {
      // A socket read suspends: the stream tasks run in between.
      asio::post(executor_, yield);
      if (!open_) {
        ec = asio::error::operation_aborted;
        return 0;
      }
      if (!text_.empty()) {
        const size_t piece = pieces_[next_++ % pieces_.size()];
        const size_t n = std::min({piece, buffer.size(), text_.size()});
        std::memcpy(buffer.data(), text_.data(), n);
        text_.remove_prefix(n);
        return n;
      }
      if (++turns_ > kTurnsBeforeHangUp) {
        ec = asio::error::eof;
        return 0;
      }
    }
  }

  void writeAll(asio::const_buffer buffer, asio::yield_context yield,
                boost::system::error_code& ec) override {
    asio::post(executor_, yield);
    if (!open_) {
      ec = asio::error::broken_pipe;
      return;
    }
    written_ += buffer.size();
  }

  void close() override { open_ = false; }
  bool isOpen() const override { return open_; }

 private:
  asio::any_io_executor executor_;
  std::string_view text_;
  std::vector<size_t> pieces_;
  size_t next_ = 0;
  int turns_ = 0;
  bool open_ = true;
  size_t written_ = 0;
};

void answer(s3::ResponseWriter& w, s3::Request& r) {
  // The body in reads of a size that depends on the path, so windows are returned unevenly.
  std::string body;
  int64_t total = 0;
  std::vector<char> buf(1 + r.path.size() * 97 % 9000);
  for (;;) {
    auto got = r.body->read(buf);
    if (!got) {
      w.writeHeader(400);
      return;
    }
    if (*got == 0) {
      break;
    }
    total += static_cast<int64_t>(*got);
    if (body.size() < 64 * 1024) {
      body.append(buf.data(), *got);
    }
  }
  // A body read to its end is as long as the request said.
  if (r.contentLength >= 0 && total != r.contentLength) {
    std::fprintf(stderr, "%s %s: length %lld, body of %lld bytes\n", r.method.c_str(),
                 r.path.c_str(), static_cast<long long>(r.contentLength),
                 static_cast<long long>(total));
    std::abort();
  }
  if (r.path == "/big") {
    // More than the stream's answer buffer: the handler waits for the client's window.
    const std::string piece(100 * 1024, 'x');
    for (int i = 0; i < 4; ++i) {
      if (!w.write(piece)) {
        return;
      }
    }
  } else if (r.path == "/short") {
    w.headers().set("Content-Length", "100");
    w.writeHeader(200);
    (void)w.write(std::string_view("only ten.."));
  } else if (r.path == "/fail") {
    w.writeHeader(200);
    (void)w.write(std::string_view("partial"));
    throw std::runtime_error("handler failed");
  } else if (r.path == "/empty") {
    w.writeHeader(204);
  } else {
    w.headers().set("Content-Type", "application/octet-stream");
    w.headers().set("X-Method", r.method);
    w.writeHeader(r.method == "PUT" ? 201 : 200);
    (void)w.write(body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static asio::thread_pool blocking(1);
  static const http::RequestHandler handler = answer;
  fuzz::FuzzInput in(data, size);
  const uint8_t mode = in.byte();
  std::vector<size_t> pieces = fuzz::takePieces(in, 4);
  const std::string_view stream = in.rest();
  const std::string_view received = (mode & 1) != 0 ? http::kHttp2Preface : std::string_view();

  http::ServerOptions options;
  options.ioTimeout = std::chrono::seconds(10);
  options.headTimeout = std::chrono::seconds(10);
  options.idleTimeout = std::chrono::seconds(10);
  asio::io_context io;
  MemoryTransport transport(io.get_executor(), stream, std::move(pieces));
  http::AnswerMemory answerMemory(16 << 20);
  const http::Http2Context context{transport, io.get_executor(), options,
                                   handler,   "127.0.0.1:40000", false,
                                   blocking,  answerMemory};
  bool finished = false;
  asio::spawn(
      io.get_executor(), std::allocator_arg, http::CoroutineStack(),
      [&](asio::yield_context yield) {
        http::serveHttp2(context, yield, received);
        finished = true;
      },
      [](std::exception_ptr failure) {
        if (failure) {
          std::rethrow_exception(failure);
        }
      });
  io.run();
  if (!finished) {
    std::fprintf(stderr, "the HTTP/2 connection never finished\n");
    std::abort();
  }
  return 0;
}
