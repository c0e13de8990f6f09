#include "http/http2_session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <unistd.h>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <nghttp2/nghttp2.h>

#include "http/connection_support.h"
#include "http/request_target.h"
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
// Response bytes a stream may hold while the connection sends them; a writer waits until
// the buffer drained to the refill mark, so files are read in large pieces.
constexpr size_t kResponseBufferLimit = 256 * 1024;
constexpr size_t kResponseBufferRefill = kResponseBufferLimit / 2;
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
  boost::context::protected_fixedsize_stack make_{kStackSize};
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

class Connection;

// One request/response exchange. Shared by the connection (while nghttp2 knows the stream)
// and the task serving it.
struct Stream {
  explicit Stream(int32_t id, const asio::any_io_executor& executor) : id(id), wake(executor) {}

  int32_t id;
  // Request head, gathered from the HEADERS block.
  std::string method, path, scheme, authority;
  s3::HeaderMap headers;
  size_t headerBytes = 0;
  bool headComplete = false;
  Clock::time_point headStarted = Clock::now();
  // Request body received but not yet read by the handler.
  std::string in;
  size_t inPos = 0;
  bool remoteEnded = false;  // the client sent END_STREAM
  // Response body not yet taken by nghttp2.
  std::string out;
  size_t outPos = 0;
  bool responseSubmitted = false;
  bool outputDone = false;  // the handler finished its answer
  bool shortBody = false;   // ... with fewer bytes than it declared: reset, never end
  bool handlerDone = false;
  bool closed = false;  // nghttp2 closed the stream (answered, or reset by either side)
  std::atomic<bool> gone{false};
  // The task waits on this timer; cancel() wakes it.
  asio::steady_timer wake;

  size_t unread() const { return in.size() - inPos; }
  size_t unsent() const { return out.size() - outPos; }
  void release() {
    std::string().swap(in);
    std::string().swap(out);
    inPos = outPos = 0;
  }
};

class Connection {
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
  const ServerOptions& options() const { return options_; }
  std::chrono::milliseconds writeTimeout() const { return writeTimeout_; }
  bool dead() const { return dead_; }
  nghttp2_session* session() { return session_; }
  void signalWriter() { writerWake_.cancel(); }
  // Waits on the stream's timer until woken or `limit` passes; false when the time passed.
  bool waitOn(Stream& stream, std::chrono::milliseconds limit, asio::yield_context yield) {
    stream.wake.expires_after(limit.count() > 0 ? limit : std::chrono::hours(24 * 365));
    error_code ec;
    stream.wake.async_wait(yield[ec]);
    return ec == asio::error::operation_aborted || limit.count() <= 0;
  }
  void resetStream(Stream& stream, uint32_t code) {
    if (!stream.closed && !dead_) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, code);
      signalWriter();
    }
  }
  // Returns the window of body bytes the handler read (or that are thrown away).
  void consumed(Stream& stream, size_t n) {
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
  void startTask(const std::shared_ptr<Stream>& stream);
  void serveStream(const std::shared_ptr<Stream>& stream, asio::yield_context yield);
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
  Stream* streamOf(int32_t id) {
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
  static int onStreamClose(nghttp2_session*, int32_t streamId, uint32_t errorCode, void* self);

  const Http2Context& context_;
  const ServerOptions& options_;
  std::chrono::milliseconds writeTimeout_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  std::vector<std::shared_ptr<Stream>> ready_;  // heads completed during one receive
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
  size_t continuations_ = 0;
  FloodLimit settingsLimit_;
  FloodLimit pingLimit_;
  FloodLimit emptyDataLimit_;
  FloodLimit resetLimit_;
  std::string batch_;
};

// The request body of one stream, as the handler reads it.
class StreamBodyReader final : public util::Reader {
 public:
  StreamBodyReader(Connection& connection, Stream& stream, asio::yield_context yield,
                   bool expectContinue)
      : connection_(connection), stream_(stream), yield_(yield), expectContinue_(expectContinue) {}

  Result<size_t> read(std::span<char> buf) override {
    if (!failure_.empty()) {
      return fail(failure_);
    }
    if (buf.empty()) {
      return 0;
    }
    for (;;) {
      if (stream_.unread() > 0) {
        const size_t n = std::min(buf.size(), stream_.unread());
        std::memcpy(buf.data(), stream_.in.data() + stream_.inPos, n);
        stream_.inPos += n;
        if (stream_.inPos == stream_.in.size()) {
          stream_.in.clear();
          stream_.inPos = 0;
        }
        connection_.consumed(stream_, n);
        return n;
      }
      if (stream_.remoteEnded) {
        return 0;
      }
      if (stream_.closed || connection_.dead()) {
        failure_ = "read request body: the stream was reset";
        return fail(failure_);
      }
      sendContinue();
      if (!connection_.waitOn(stream_, connection_.options().ioTimeout, yield_)) {
        failure_ = "read request body: timed out";
        return fail(failure_);
      }
    }
  }

  // Sends the interim "100" once, when the client asked for it and no answer has started.
  void sendContinue() {
    if (!expectContinue_ || continueSent_ || stream_.responseSubmitted || stream_.closed ||
        connection_.dead()) {
      return;
    }
    continueSent_ = true;
    static const char kStatus[] = ":status";
    static const char k100[] = "100";
    nghttp2_nv nv{reinterpret_cast<uint8_t*>(const_cast<char*>(kStatus)),
                  reinterpret_cast<uint8_t*>(const_cast<char*>(k100)), sizeof kStatus - 1,
                  sizeof k100 - 1, NGHTTP2_NV_FLAG_NONE};
    nghttp2_submit_headers(connection_.session(), NGHTTP2_FLAG_NONE, stream_.id, nullptr, &nv, 1,
                           nullptr);
    connection_.signalWriter();
  }

  bool failed() const { return !failure_.empty(); }

 private:
  Connection& connection_;
  Stream& stream_;
  asio::yield_context yield_;
  bool expectContinue_;
  bool continueSent_ = false;
  std::string failure_;
};

// Headers a connection-oriented HTTP/1.1 answer may carry that HTTP/2 forbids.
bool isConnectionSpecific(std::string_view lowerName) {
  return lowerName == "connection" || lowerName == "keep-alive" ||
         lowerName == "proxy-connection" || lowerName == "transfer-encoding" ||
         lowerName == "upgrade" || lowerName == "te";
}

// nghttp2 pulls the answer's body from the stream's buffer through this.
ssize_t readResponseBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                         uint32_t* dataFlags, nghttp2_data_source* source, void*) {
  auto& stream = *static_cast<Stream*>(source->ptr);
  const size_t available = stream.unsent();
  if (available > 0) {
    const size_t n = std::min(length, available);
    std::memcpy(buf, stream.out.data() + stream.outPos, n);
    stream.outPos += n;
    if (stream.outPos == stream.out.size()) {
      stream.out.clear();
      stream.outPos = 0;
    }
    if (stream.unsent() == 0 && stream.outputDone && !stream.shortBody) {
      *dataFlags |= NGHTTP2_DATA_FLAG_EOF;
    }
    if (stream.unsent() <= kResponseBufferRefill || stream.outputDone) {
      stream.wake.cancel();  // room for the handler's next bytes, or its last ones went
    }
    return static_cast<ssize_t>(n);
  }
  if (stream.outputDone) {
    if (stream.shortBody) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    }
    *dataFlags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  return NGHTTP2_ERR_DEFERRED;
}

// The answer of one stream: HEADERS go out with the first body bytes (or at the end), the
// body through the stream's bounded buffer.
class StreamResponseWriter final : public s3::ResponseWriter {
 public:
  StreamResponseWriter(Connection& connection, Stream& stream, asio::yield_context yield,
                       bool isHead)
      : connection_(connection), stream_(stream), yield_(yield), isHead_(isHead) {}

  s3::HeaderMap& headers() override { return headers_; }

  void writeHeader(int status) override {
    if (status_ != 0) {
      return;
    }
    status_ = (status < 200 || status > 999) ? 500 : status;
    frozen_ = headers_;
    const std::string_view declared = frozen_.get("Content-Length");
    if (!declared.empty()) {
      auto value = util::parseDecimal(util::trimSpace(declared));
      if (value && *value >= 0) {
        declared_ = *value;
      } else {
        frozen_.remove("Content-Length");
      }
    }
  }

  Result<size_t> write(std::span<const char> data) override {
    if (status_ == 0) {
      writeHeader(200);
    }
    if (auto ok = usable(); !ok) {
      return std::unexpected(ok.error());
    }
    if (!bodyAllowed()) {
      return data.size();
    }
    if (data.empty()) {
      return 0;
    }
    if (!stream_.responseSubmitted) {
      submit(false);
    }
    size_t n = data.size();
    const bool overflow = declared_ >= 0 && bodySent_ + static_cast<int64_t>(n) > declared_;
    if (overflow) {
      n = static_cast<size_t>(declared_ - bodySent_);
    }
    size_t done = 0;
    while (done < n) {
      auto room = waitForRoom();
      if (!room) {
        return std::unexpected(room.error());
      }
      const size_t piece = std::min(n - done, *room);
      stream_.out.append(data.data() + done, piece);
      done += piece;
      bodySent_ += static_cast<int64_t>(piece);
      queued();
    }
    if (overflow) {
      failure_ = "wrote more than the declared Content-Length";
      return fail(failure_);
    }
    return n;
  }

  // Reads the file straight into the stream's buffer: HTTP/2 frames cannot use sendfile.
  Result<int64_t> sendFile(int fd, int64_t offset, int64_t length) override {
    if (status_ == 0) {
      writeHeader(200);
    }
    if (auto ok = usable(); !ok) {
      return std::unexpected(ok.error());
    }
    if (!bodyAllowed()) {
      return length;
    }
    if (length <= 0) {
      return 0;
    }
    if (!stream_.responseSubmitted) {
      submit(false);
    }
    int64_t want = length;
    const bool overflow = declared_ >= 0 && bodySent_ + want > declared_;
    if (overflow) {
      want = declared_ - bodySent_;
    }
    int64_t sent = 0;
    while (sent < want) {
      auto room = waitForRoom();
      if (!room) {
        return std::unexpected(room.error());
      }
      const size_t piece = static_cast<size_t>(std::min<int64_t>(want - sent, *room));
      const size_t before = stream_.out.size();
      stream_.out.resize(before + piece);
      const ssize_t got = ::pread(fd, stream_.out.data() + before, piece, offset + sent);
      if (got <= 0) {
        const int err = errno;
        stream_.out.resize(before);
        if (got < 0 && err == EINTR) {
          continue;
        }
        failure_ = got == 0 ? std::string("send file: the file ended early")
                            : errorFromErrno(err, "send file").message;
        return fail(failure_);
      }
      stream_.out.resize(before + static_cast<size_t>(got));
      sent += got;
      bodySent_ += got;
      queued();
    }
    if (overflow) {
      failure_ = "wrote more than the declared Content-Length";
      return fail(failure_);
    }
    return sent;
  }

  // Ends the answer and waits until nghttp2 took all of it. False when the stream had to be
  // reset (a failed or short answer).
  bool finish(bool handlerFailed) {
    if (status_ == 0) {
      writeHeader(200);
    }
    if (stream_.closed || connection_.dead()) {
      return false;
    }
    if (handlerFailed || !failure_.empty()) {
      connection_.resetStream(stream_, NGHTTP2_INTERNAL_ERROR);
      return false;
    }
    stream_.outputDone = true;
    stream_.shortBody = bodyAllowed() && declared_ >= 0 && bodySent_ < declared_;
    if (!stream_.responseSubmitted) {
      submit(true);
    } else {
      nghttp2_session_resume_data(connection_.session(), stream_.id);
      connection_.signalWriter();
    }
    // Wait until the last bytes are framed, so the handler's buffer goes with its task.
    while (stream_.unsent() > 0 && !stream_.closed && !connection_.dead()) {
      const size_t before = stream_.unsent();
      if (!connection_.waitOn(stream_, connection_.writeTimeout(), yield_) &&
          stream_.unsent() == before) {
        connection_.resetStream(stream_, NGHTTP2_CANCEL);
        return false;
      }
    }
    return !stream_.shortBody;
  }

 private:
  bool bodyAllowed() const { return !isHead_ && bodyAllowedForStatus(status_); }

  Status usable() {
    if (!failure_.empty()) {
      return fail(failure_);
    }
    if (stream_.closed || connection_.dead()) {
      failure_ = "write response: the stream was reset";
      return fail(failure_);
    }
    return {};
  }

  // Waits until the buffer has room; returns how much.
  Result<size_t> waitForRoom() {
    for (;;) {
      if (auto ok = usable(); !ok) {
        return std::unexpected(ok.error());
      }
      const size_t held = stream_.unsent();
      if (held <= kResponseBufferRefill) {
        if (stream_.outPos > 0) {
          stream_.out.erase(0, stream_.outPos);
          stream_.outPos = 0;
        }
        return kResponseBufferLimit - held;
      }
      if (!connection_.waitOn(stream_, connection_.writeTimeout(), yield_) &&
          stream_.unsent() == held) {
        failure_ = "write response: timed out";
        connection_.resetStream(stream_, NGHTTP2_CANCEL);
        return fail(failure_);
      }
    }
  }

  void queued() {
    nghttp2_session_resume_data(connection_.session(), stream_.id);
    connection_.signalWriter();
  }

  // Sends the HEADERS frame; with `finishing` and no body, it also ends the stream.
  void submit(bool finishing) {
    stream_.responseSubmitted = true;
    if (!frozen_.contains("Date")) {
      frozen_.add("Date", httpDate());
    }
    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(frozen_.entries().size() + 1);
    fields.emplace_back(":status", std::to_string(status_));
    for (const auto& [name, value] : frozen_.entries()) {
      std::string lower = util::toLower(name);
      if (lower.empty() || isConnectionSpecific(lower) ||
          !std::all_of(lower.begin(), lower.end(),
                       [](char c) { return isTokenChar(static_cast<unsigned char>(c)); })) {
        continue;
      }
      fields.emplace_back(std::move(lower), cleanHeaderValue(value));
    }
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [name, value] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(name.data()),
                     reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    const bool endsHere = finishing && (!bodyAllowed() || (bodySent_ == 0 && declared_ <= 0));
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream_;
    provider.read_callback = readResponseBody;
    nghttp2_submit_response(connection_.session(), stream_.id, nva.data(), nva.size(),
                            endsHere ? nullptr : &provider);
    connection_.signalWriter();
  }

  Connection& connection_;
  Stream& stream_;
  asio::yield_context yield_;
  bool isHead_;
  s3::HeaderMap headers_;
  s3::HeaderMap frozen_;
  int status_ = 0;
  int64_t declared_ = -1;
  int64_t bodySent_ = 0;
  std::string failure_;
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
      // Stream priorities cost work per frame and serve nothing here.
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
      context_.executor, std::allocator_arg, boost::context::protected_fixedsize_stack(kStackSize),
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

void Connection::startTask(const std::shared_ptr<Stream>& stream) {
  if (tasks_ >= kMaxStreamTasks) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_REFUSED_STREAM);
    return;
  }
  ++tasks_;
  servedAny_ = true;
  asio::spawn(
      context_.executor, std::allocator_arg, CachedStack(stacks_),
      [this, stream](asio::yield_context yield) {
        char mark = 0;
        try {
          serveStream(stream, yield);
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

void Connection::serveStream(const std::shared_ptr<Stream>& streamPtr, asio::yield_context yield) {
  Stream& stream = *streamPtr;
  if (stream.closed || dead_) {
    return;
  }
  auto target = parseRequestTarget(stream.path);
  if (stream.path.empty() || stream.path[0] != '/' || !target) {
    resetStream(stream, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  s3::Request request;
  request.method = stream.method;
  request.target = stream.path;
  request.rawPath = std::move(target->rawPath);
  request.path = std::move(target->path);
  request.rawQuery = std::move(target->rawQuery);
  request.query = std::move(target->query);
  request.headers = std::move(stream.headers);
  // Signing and virtual hosts read the host; an HTTP/2 client names it in ":authority".
  const std::string_view host = request.headers.get("Host");
  request.host = host.empty() ? stream.authority : std::string(host);
  if (!request.headers.contains("Host") && !stream.authority.empty()) {
    request.headers.add("Host", stream.authority);
  }
  request.protocol = "HTTP/2.0";
  const std::string_view length = request.headers.get("Content-Length");
  if (!length.empty()) {
    request.contentLength = util::parseDecimal(util::trimSpace(length)).value_or(-1);
  } else {
    request.contentLength = stream.remoteEnded ? 0 : -1;
  }
  request.remoteAddress = context_.remote;
  request.isTls = context_.isTls;
  PoolBlockingRunner blockingRunner(context_.blocking, yield);
  request.blocking = &blockingRunner;
  request.clientGone = [&stream] { return stream.gone.load(std::memory_order_relaxed); };
  const bool expectContinue =
      util::equalsIgnoreCase(util::trimSpace(request.headers.get("Expect")), "100-continue");
  StreamBodyReader body(*this, stream, yield, expectContinue);
  request.body = &body;
  if (expectContinue && stream.remoteEnded) {
    body.sendContinue();
  }
  StreamResponseWriter writer(*this, stream, yield, request.method == "HEAD");
  char mark = 0;
  bool handlerFailed = false;
  try {
    context_.handler(writer, request);
  } catch (const boost::context::detail::forced_unwind&) {
    throw;  // the coroutine is being torn down; never swallow this
  } catch (const std::exception& e) {
    unpoisonDeadStack(&mark);
    handlerFailed = true;
    logLine(util::formatText("http2: panic serving %s: %s", context_.remote, e.what()));
  } catch (...) {
    unpoisonDeadStack(&mark);
    handlerFailed = true;
    logLine(util::formatText("http2: panic serving %s: unknown failure", context_.remote));
  }
  writer.finish(handlerFailed);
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
  auto stream = std::make_shared<Stream>(frame->hd.stream_id, c.context_.executor);
  c.streams_[stream->id] = stream;
  c.noteDeadline(stream->headStarted + c.options_.headTimeout);
  return 0;
}

int Connection::onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                         size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                         void* self) {
  auto& c = *static_cast<Connection*>(self);
  Stream* stream = c.streamOf(frame->hd.stream_id);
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
  Stream* stream = c.streamOf(frame->hd.stream_id);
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
  Stream* stream = c.streamOf(streamId);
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

int Connection::onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto& c = *static_cast<Connection*>(self);
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    return 0;
  }
  Stream* stream = c.streamOf(frame->hd.stream_id);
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
  Stream& stream = *it->second;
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
