#include "http/http2_session.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nghttp2/nghttp2.h>

#include "http/connection_support.h"
#include "http/http2_stream.h"
#include "util/format.h"
#include "util/strings.h"

namespace hollin::http {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Streams a client may open at once.
constexpr uint32_t kMaxConcurrentStreams = 100;
// Handler tasks one connection may run, counting those whose stream the client already
// reset; a client cycling streams faster than their handlers end is refused new ones.
constexpr size_t kMaxStreamTasks = 2 * kMaxConcurrentStreams;
// Receive windows: the most request body buffered for one stream, and for the connection.
constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 16 << 20;
// Socket read size, and how many frames' bytes go out in one write.
constexpr size_t kReadSize = 64 * 1024;
constexpr size_t kWriteBatch = 128 * 1024;
// HPACK dynamic tables, both directions: the protocol's default size.
constexpr uint32_t kHeaderTableSize = 4096;
// Header blocks may be split into at most this many CONTINUATION frames.
constexpr size_t kMaxContinuations = 8;
constexpr auto kNever = Clock::time_point::max();

// A token bucket: `burst` events at once, refilled at `perSecond`.
class FloodLimit {
 public:
  FloodLimit(double burst, double perSecond)
      : burst_(burst), perSecond_(perSecond), tokens_(burst), last_(Clock::now()) {}

  // False when the event exceeds the allowance.
  bool allow() {
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    tokens_ = std::min(burst_, tokens_ + elapsed * perSecond_);
    if (tokens_ < 1) {
      return false;
    }
    tokens_ -= 1;
    return true;
  }

 private:
  double burst_;
  double perSecond_;
  double tokens_;
  Clock::time_point last_;
};

// Guarded stacks kept for a connection's next streams: a stream's task is short, and mapping
// a fresh stack for each would cost system calls and page faults on every request. Used on
// the connection's strand only; shared with the allocators so it outlives the last stack.
class StackCache {
 public:
  ~StackCache() {
    for (auto& stack : free_) {
      make_.deallocate(stack);
    }
  }
  boost::context::stack_context allocate() {
    if (free_.empty()) {
      return make_.allocate();
    }
    auto stack = free_.back();
    free_.pop_back();
    unpoisonStack(stack);
    return stack;
  }
  void deallocate(boost::context::stack_context& stack) {
    if (free_.size() < kKept) {
      free_.push_back(stack);
    } else {
      make_.deallocate(stack);
    }
  }

 private:
  static constexpr size_t kKept = 16;
  CoroutineStack make_;
  std::vector<boost::context::stack_context> free_;
};

class CachedStack {
 public:
  explicit CachedStack(std::shared_ptr<StackCache> cache) : cache_(std::move(cache)) {}
  boost::context::stack_context allocate() { return cache_->allocate(); }
  void deallocate(boost::context::stack_context& stack) { cache_->deallocate(stack); }

 private:
  std::shared_ptr<StackCache> cache_;
};

class Connection final : public Http2StreamHost {
 public:
  explicit Connection(const Http2Context& context)
      : context_(context),
        options_(context.options),
        writerWake_(context.executor),
        mainWake_(context.executor),
        watchdog_(context.executor),
        settingsLimit_(100, 10),
        pingLimit_(100, 10),
        emptyDataLimit_(100, 10),
        resetLimit_(200, 50) {
    writeTimeout_ =
        options_.http2WriteTimeout.count() > 0 ? options_.http2WriteTimeout : options_.ioTimeout;
  }

  ~Connection() {
    if (session_) {
      nghttp2_session_del(session_);
    }
  }

  void serve(asio::yield_context yield, std::string_view received);

  // Used by the stream tasks.
  const ServerOptions& options() const override { return options_; }
  AnswerMemory& answerMemory() override { return context_.answerMemory; }
  std::chrono::milliseconds writeTimeout() const override { return writeTimeout_; }
  bool dead() const override { return dead_; }
  nghttp2_session* session() override { return session_; }
  void signalWriter() override { writerWake_.cancel(); }
  // Waits on the stream's timer until woken or `limit` passes; false when the time passed.
  bool waitOn(Http2Stream& stream, std::chrono::milliseconds limit,
              asio::yield_context yield) override {
    stream.wake.expires_after(limit.count() > 0 ? limit : std::chrono::hours(24 * 365));
    error_code ec;
    stream.wake.async_wait(yield[ec]);
    return ec == asio::error::operation_aborted || limit.count() <= 0;
  }
  void resetStream(Http2Stream& stream, uint32_t code) override {
    if (!stream.closed && !dead_) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, code);
      signalWriter();
    }
  }
  // Returns the window of body bytes the handler read (or that are thrown away).
  void consumed(Http2Stream& stream, size_t n) override {
    if (n == 0 || dead_) {
      return;
    }
    if (stream.closed) {
      nghttp2_session_consume_connection(session_, n);
    } else {
      nghttp2_session_consume(session_, stream.id, n);
    }
    signalWriter();
  }

 private:
  bool start();
  void writerLoop(asio::yield_context yield);
  void startTask(const std::shared_ptr<Http2Stream>& stream);
  void calm() {
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    signalWriter();
  }
  void noteDeadline(Clock::time_point at);
  void onWatchdog();
  Clock::time_point nextDeadline() const;
  void closeTransport() {
    dead_ = true;
    if (context_.transport.isOpen()) {
      context_.transport.close();
    }
  }
  Http2Stream* streamOf(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // nghttp2 callbacks.
  static int onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* self);
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                      void* self);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onDataChunk(nghttp2_session*, uint8_t flags, int32_t streamId, const uint8_t* data,
                         size_t len, void* self);
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int sendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* frameHead,
                      size_t length, nghttp2_data_source* source, void* self);
  static int onStreamClose(nghttp2_session*, int32_t streamId, uint32_t errorCode, void* self);

  const Http2Context& context_;
  const ServerOptions& options_;
  std::chrono::milliseconds writeTimeout_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Http2Stream>> streams_;
  std::vector<std::shared_ptr<Http2Stream>> ready_;  // heads completed during one receive
  size_t tasks_ = 0;
  bool dead_ = false;
  bool stopReading_ = false;
  bool writerRunning_ = false;
  bool servedAny_ = false;
  bool goingAway_ = false;
  asio::steady_timer writerWake_;
  asio::steady_timer mainWake_;
  asio::steady_timer watchdog_;
  Clock::time_point armedAt_ = kNever;
  Clock::time_point started_ = Clock::now();
  Clock::time_point lastActivity_ = Clock::now();
  Clock::time_point writeDeadline_ = kNever;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::shared_ptr<StackCache> stacks_ = std::make_shared<StackCache>();
  FloodLimit settingsLimit_;
  FloodLimit pingLimit_;
  FloodLimit emptyDataLimit_;
  FloodLimit resetLimit_;
  std::string batch_;
  std::string frameScratch_;  // file bytes of the DATA frame being built
};

bool Connection::start() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) {
    return false;
  }
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, onBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onDataChunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, onFrameSend);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, sendData);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_option_set_max_deflate_dynamic_table_size(option, kHeaderTableSize);
  nghttp2_option_set_max_continuations(option, kMaxContinuations);
  // nghttp2's own reset limit backs up the stricter one below.
  nghttp2_option_set_stream_reset_rate_limit(option, 1000, 100);
  const int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, options_.headerLimit},
      {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, kHeaderTableSize},
      // Http2Stream priorities cost work per frame and serve nothing here.
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) {
    return false;
  }
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  return true;
}

void Connection::serve(asio::yield_context yield, std::string_view received) {
  if (!start()) {
    closeTransport();
    return;
  }
  noteDeadline(nextDeadline());
  writerRunning_ = true;
  asio::spawn(
      context_.executor, std::allocator_arg, CoroutineStack(),
      [this](asio::yield_context writerYield) {
        writerLoop(writerYield);
        writerRunning_ = false;
        mainWake_.cancel();
      },
      [](std::exception_ptr failure) {
        if (failure) {
          std::rethrow_exception(failure);
        }
      });
  std::vector<uint8_t> buffer(kReadSize);
  std::string_view pending = received;
  while (!dead_ && !stopReading_) {
    size_t n = 0;
    const uint8_t* data = buffer.data();
    if (!pending.empty()) {
      data = reinterpret_cast<const uint8_t*>(pending.data());
      n = pending.size();
      pending = {};
    } else {
      error_code ec;
      n = context_.transport.readSome(asio::buffer(buffer), yield, ec);
      if (ec) {
        break;
      }
    }
    lastActivity_ = Clock::now();
    const ssize_t rv = nghttp2_session_mem_recv(session_, data, n);
    for (auto& stream : ready_) {
      startTask(stream);
    }
    ready_.clear();
    signalWriter();
    if (rv < 0) {
      // A flood, a bad preface or a failed callback: what is queued (a GOAWAY) still goes.
      break;
    }
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      break;
    }
  }
  stopReading_ = true;
  signalWriter();
  error_code ec;
  while (writerRunning_) {
    mainWake_.expires_at(kNever);
    mainWake_.async_wait(yield[ec]);
  }
  // Every task learns the connection is over; the connection lives until the last ends.
  closeTransport();
  for (auto& [id, stream] : streams_) {
    stream->closed = true;
    stream->gone = true;
    stream->wake.cancel();
  }
  while (tasks_ > 0) {
    mainWake_.expires_at(kNever);
    mainWake_.async_wait(yield[ec]);
  }
  for (auto& [id, stream] : streams_) {
    stream->release();
  }
  streams_.clear();
  *alive_ = false;
  watchdog_.cancel();
}

void Connection::writerLoop(asio::yield_context yield) {
  for (;;) {
    if (dead_) {
      return;
    }
    batch_.clear();
    while (batch_.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        closeTransport();
        return;
      }
      if (n == 0) {
        break;
      }
      batch_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (!batch_.empty()) {
      writeDeadline_ = Clock::now() + writeTimeout_;
      noteDeadline(writeDeadline_);
      error_code ec;
      context_.transport.writeAll(asio::buffer(batch_), yield, ec);
      writeDeadline_ = kNever;
      if (ec) {
        closeTransport();
        return;
      }
      lastActivity_ = Clock::now();
      continue;
    }
    if (stopReading_ ||
        (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) {
      // Everything said (a GOAWAY included): the reader may be waiting on a silent peer.
      if (context_.transport.isOpen() && !stopReading_) {
        closeTransport();
      }
      return;
    }
    error_code ec;
    writerWake_.expires_at(kNever);
    writerWake_.async_wait(yield[ec]);
  }
}

void Connection::startTask(const std::shared_ptr<Http2Stream>& stream) {
  if (tasks_ >= kMaxStreamTasks) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_REFUSED_STREAM);
    return;
  }
  if (tasks_++ == 0 && context_.activity) {
    context_.activity->busy();
  }
  servedAny_ = true;
  asio::spawn(
      context_.executor, std::allocator_arg, CachedStack(stacks_),
      [this, stream](asio::yield_context yield) {
        char mark = 0;
        try {
          serveHttp2Stream(*this, context_, *stream, yield);
        } catch (const boost::context::detail::forced_unwind&) {
          throw;  // the coroutine is being torn down; never swallow this
        } catch (const std::exception& e) {
          unpoisonDeadStack(&mark);
          resetStream(*stream, NGHTTP2_INTERNAL_ERROR);
          logLine(util::formatText("http2: stream failed: %s", e.what()));
        }
        stream->handlerDone = true;
        // Whatever body the handler left unread is thrown away and its window returned.
        const size_t unread = stream->unread();
        stream->in.clear();
        stream->inPos = 0;
        consumed(*stream, unread);
        if (--tasks_ == 0) {
          if (context_.activity) {
            context_.activity->idle();
          }
          mainWake_.cancel();
          lastActivity_ = Clock::now();
          noteDeadline(nextDeadline());
        }
      },
      [](std::exception_ptr failure) {
        if (failure) {
          std::rethrow_exception(failure);
        }
      });
}

int Connection::onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* self) {
  auto& c = *static_cast<Connection*>(self);
  bool allowed = true;
  switch (hd->type) {
    case NGHTTP2_SETTINGS:
      allowed = (hd->flags & NGHTTP2_FLAG_ACK) || c.settingsLimit_.allow();
      break;
    case NGHTTP2_PING:
      allowed = (hd->flags & NGHTTP2_FLAG_ACK) || c.pingLimit_.allow();
      break;
    case NGHTTP2_DATA:
      allowed =
          hd->length > 0 || (hd->flags & NGHTTP2_FLAG_END_STREAM) || c.emptyDataLimit_.allow();
      break;
    case NGHTTP2_RST_STREAM:
      allowed = c.resetLimit_.allow();
      break;
    default:
      break;
  }
  if (!allowed) {
    c.calm();
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int Connection::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto& c = *static_cast<Connection*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
    return 0;
  }
  auto stream = std::make_shared<Http2Stream>(frame->hd.stream_id, c.context_.executor);
  stream->frameScratch = &c.frameScratch_;
  c.streams_[stream->id] = stream;
  c.noteDeadline(stream->headStarted + c.options_.headTimeout);
  return 0;
}

int Connection::onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                         size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                         void* self) {
  auto& c = *static_cast<Connection*>(self);
  Http2Stream* stream = c.streamOf(frame->hd.stream_id);
  if (!stream) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  // Head and trailers share the advertised list size; no well-behaved client goes past it.
  stream->headerBytes += namelen + valuelen + 32;
  if (stream->headerBytes > c.options_.headerLimit) {
    c.calm();
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
    return 0;  // trailers: the body already told the handler all it needs
  }
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    stream->method = v;
  } else if (n == ":path") {
    stream->path = v;
  } else if (n == ":scheme") {
    stream->scheme = v;
  } else if (n == ":authority") {
    stream->authority = v;
  } else if (!n.empty() && n[0] != ':') {
    stream->headers.add(n, v);
  }
  return 0;
}

int Connection::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto& c = *static_cast<Connection*>(self);
  Http2Stream* stream = c.streamOf(frame->hd.stream_id);
  if (!stream) {
    return 0;
  }
  const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST && !stream->headComplete) {
        stream->headComplete = true;
        stream->remoteEnded = ends;
        c.ready_.push_back(c.streams_[stream->id]);
        return 0;
      }
      break;
    case NGHTTP2_DATA:
      break;
    default:
      return 0;
  }
  if (ends) {
    stream->remoteEnded = true;
    stream->wake.cancel();
  }
  return 0;
}

int Connection::onDataChunk(nghttp2_session*, uint8_t, int32_t streamId, const uint8_t* data,
                            size_t len, void* self) {
  auto& c = *static_cast<Connection*>(self);
  Http2Stream* stream = c.streamOf(streamId);
  if (!stream || stream->handlerDone) {
    // Nobody will read it: return its window at once.
    if (stream) {
      nghttp2_session_consume(c.session_, streamId, len);
    } else {
      nghttp2_session_consume_connection(c.session_, len);
    }
    return 0;
  }
  // Flow control bounds this: the client may not send past the window the handler frees.
  stream->in.append(reinterpret_cast<const char*>(data), len);
  stream->wake.cancel();
  return 0;
}

// A DATA frame whose body nghttp2 left to us: its head, then the body straight from the
// stream's buffer into the batch being written (never padded: no padding is chosen).
int Connection::sendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* frameHead,
                         size_t length, nghttp2_data_source* source, void* self) {
  auto& c = *static_cast<Connection*>(self);
  constexpr size_t kFrameHeadSize = 9;
  c.batch_.append(reinterpret_cast<const char*>(frameHead), kFrameHeadSize);
  const size_t padding = frame->data.padlen;
  if (padding > 0) {
    c.batch_.push_back(static_cast<char>(padding - 1));
  }
  takeResponseBody(*static_cast<Http2Stream*>(source->ptr), length, c.batch_);
  if (padding > 1) {
    c.batch_.append(padding - 1, '\0');
  }
  // nghttp2 would go on framing every stream's answer as far as the windows allow into one
  // batch: once it is full, the frames so far are written first.
  return c.batch_.size() >= kWriteBatch ? NGHTTP2_ERR_PAUSE : 0;
}

int Connection::onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto& c = *static_cast<Connection*>(self);
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    return 0;
  }
  Http2Stream* stream = c.streamOf(frame->hd.stream_id);
  if (stream && !stream->remoteEnded) {
    // Answered before the body ended: the client can stop sending it.
    nghttp2_submit_rst_stream(c.session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int Connection::onStreamClose(nghttp2_session*, int32_t streamId, uint32_t, void* self) {
  auto& c = *static_cast<Connection*>(self);
  auto it = c.streams_.find(streamId);
  if (it == c.streams_.end()) {
    return 0;
  }
  Http2Stream& stream = *it->second;
  stream.closed = true;
  stream.gone = true;
  if (const size_t unread = stream.unread(); unread > 0) {
    nghttp2_session_consume_connection(c.session_, unread);
  }
  // A reset frees the buffers now; the task, woken, fails its next read or write and lets
  // go of its files.
  stream.release();
  stream.wake.cancel();
  c.streams_.erase(it);
  if (c.streams_.empty()) {
    c.noteDeadline(c.nextDeadline());
  }
  return 0;
}

Clock::time_point Connection::nextDeadline() const {
  Clock::time_point at = writeDeadline_;
  bool anyOpen = false;
  for (const auto& [id, stream] : streams_) {
    anyOpen = true;
    if (!stream->headComplete && options_.headTimeout.count() > 0) {
      at = std::min(at, stream->headStarted + options_.headTimeout);
    }
  }
  if (!anyOpen && tasks_ == 0) {
    if (!servedAny_ && options_.headTimeout.count() > 0) {
      at = std::min(at, started_ + options_.headTimeout);
    } else if (servedAny_ && options_.idleTimeout.count() > 0) {
      at = std::min(at, lastActivity_ + options_.idleTimeout);
    }
  }
  return at;
}

// Arms the watchdog for `at` unless it is already due sooner.
void Connection::noteDeadline(Clock::time_point at) {
  if (at >= armedAt_ || dead_) {
    return;
  }
  armedAt_ = at;
  watchdog_.expires_at(at);
  watchdog_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](const error_code& ec) {
    auto still = alive.lock();
    if (!ec && still && *still) {
      onWatchdog();
    }
  });
}

void Connection::onWatchdog() {
  armedAt_ = kNever;
  if (dead_) {
    return;
  }
  const auto now = Clock::now();
  const auto due = nextDeadline();
  if (due > now) {
    noteDeadline(due);
    return;
  }
  if (goingAway_ || writeDeadline_ != kNever || !streams_.empty() || tasks_ > 0) {
    closeTransport();  // a stalled write or a slow head
    return;
  }
  // Idle: a GOAWAY tells the client no request of its was lost; the writer closes after it.
  goingAway_ = true;
  nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  signalWriter();
  noteDeadline(now + writeTimeout_);
}

}  // namespace

void serveHttp2(const Http2Context& context, asio::yield_context yield, std::string_view received) {
  Connection connection(context);
  connection.serve(yield, received);
}

}  // namespace hollin::http
