// One HTTP/2 stream as its serving task sees it: the request body arriving and the answer
// leaving through bounded buffers that the connection fills and drains. Internal to http/.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nghttp2/nghttp2.h>

#include "http/byte_ring.h"
#include "http/http2_session.h"
#include "s3/http_types.h"

namespace hollin::http {

// Response bytes a stream may hold while the connection sends them (less when the answer
// memory is spent); a writer waits until the buffer drained to half, so it writes in large
// pieces. A file answer needs none: its frames are read from the file as they are sent.
inline constexpr size_t kResponseBufferLimit = 256 * 1024;
// The most of a file one DATA frame is read with.
inline constexpr size_t kFileFrameLimit = 64 * 1024;
// Files up to this size go through the stream's buffer instead, read at once.
inline constexpr size_t kSmallFileInBuffer = 64 * 1024;

// One request/response exchange. Shared by the connection (while nghttp2 knows the stream)
// and the task serving it.
struct Http2Stream {
  explicit Http2Stream(int32_t id, const boost::asio::any_io_executor& executor)
      : id(id), wake(executor) {}

  int32_t id;
  // Request head, gathered from the HEADERS block.
  std::string method, path, scheme, authority;
  s3::HeaderMap headers;
  size_t headerBytes = 0;
  bool headComplete = false;
  std::chrono::steady_clock::time_point headStarted = std::chrono::steady_clock::now();
  // Request body received but not yet read by the handler.
  std::string in;
  size_t inPos = 0;
  bool remoteEnded = false;  // the client sent END_STREAM
  // Response body not yet taken by nghttp2: buffered bytes first, then a range of a file.
  ByteRing out{kResponseBufferLimit};
  int fileFd = -1;
  int64_t fileOffset = 0;
  int64_t fileLeft = 0;
  int fileError = 0;      // errno of a failed read, -1 when the file ended early
  bool fileEnds = false;  // the range ends the answer: its last frame ends the stream
  // The connection's buffer for the file bytes of the DATA frame being built.
  std::string* frameScratch = nullptr;
  bool responseSubmitted = false;
  bool outputDone = false;  // the handler finished its answer
  bool shortBody = false;   // ... with fewer bytes than it declared: reset, never end
  bool handlerDone = false;
  bool closed = false;  // nghttp2 closed the stream (answered, or reset by either side)
  std::atomic<bool> gone{false};
  // The task waits on this timer; cancel() wakes it.
  boost::asio::steady_timer wake;

  size_t unread() const { return in.size() - inPos; }
  size_t unsent() const { return out.size(); }
  void release() {
    std::string().swap(in);
    out.release();
    inPos = 0;
    fileFd = -1;  // fileLeft stays: the task learns from `closed` that its range went unsent
  }
};

// What a stream's task needs of its connection; every call on the connection's strand.
class Http2StreamHost {
 public:
  virtual ~Http2StreamHost() = default;
  virtual const ServerOptions& options() const = 0;
  virtual AnswerMemory& answerMemory() = 0;
  // Longest a write (of frames, or into a full answer buffer) may make no progress.
  virtual std::chrono::milliseconds writeTimeout() const = 0;
  // The connection is over: every read and write fails.
  virtual bool dead() const = 0;
  virtual nghttp2_session* session() = 0;
  // Frames were queued: the connection's writer sends them.
  virtual void signalWriter() = 0;
  // Waits on the stream's timer until woken or `limit` passes; false when the time passed.
  virtual bool waitOn(Http2Stream& stream, std::chrono::milliseconds limit,
                      boost::asio::yield_context yield) = 0;
  virtual void resetStream(Http2Stream& stream, uint32_t code) = 0;
  // Returns the window of body bytes the handler read (or that are thrown away).
  virtual void consumed(Http2Stream& stream, size_t n) = 0;
};

// Appends the next `length` bytes of the stream's answer to `out` (a DATA frame being built)
// and wakes the serving task when there is room for more, or its file range is all sent.
void takeResponseBody(Http2Stream& stream, size_t length, std::string& out);

// Serves one stream whose head is complete: builds the s3::Request, runs the handler with
// a body reader and response writer on the stream's buffers, and ends the answer (with
// RST_STREAM when it failed or fell short).
void serveHttp2Stream(Http2StreamHost& host, const Http2Context& context, Http2Stream& stream,
                      boost::asio::yield_context yield);

}  // namespace hollin::http
