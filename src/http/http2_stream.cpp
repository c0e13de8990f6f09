#include "http/http2_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <utility>
#include <vector>

#include "http/connection_support.h"
#include "http/request_target.h"
#include "util/format.h"
#include "util/strings.h"

namespace hollin::http {

namespace asio = boost::asio;

namespace {

// The request body of one stream, as the handler reads it.
class StreamBodyReader final : public util::Reader {
 public:
  StreamBodyReader(Http2StreamHost& connection, Http2Stream& stream, asio::yield_context yield,
                   bool expectContinue)
      : connection_(connection), stream_(stream), yield_(yield), expectContinue_(expectContinue) {}

  // Returns 0 for an empty `buf` or at the end of the body, and otherwise at least one byte. The
  // first failure is kept in failure_ and repeated by every later call.
  Result<size_t> read(std::span<char> buf) override {
    if (!failure_.empty()) {
      return fail(failure_);
    }
    if (buf.empty()) {
      return 0;
    }
    for (;;) {
      // Buffered bytes are tested before the end and reset flags, so what arrived before
      // END_STREAM or a reset is still delivered.
      if (stream_.unread() > 0) {
        const size_t n = std::min(buf.size(), stream_.unread());
        std::memcpy(buf.data(), stream_.in.data() + stream_.inPos, n);
        stream_.inPos += n;
        // The read prefix is dropped only when all of it was read, which saves moving the rest of
        // the string on each small read.
        if (stream_.inPos == stream_.in.size()) {
          stream_.in.clear();
          stream_.inPos = 0;
        }
        // The window is returned only for bytes the handler took, so a slow handler holds the
        // client back instead of growing `in`.
        connection_.consumed(stream_, n);
        return n;
      }
      if (stream_.remoteEnded) {
        return 0;
      }
      // A stream that closed without END_STREAM is an error, not an end; returning 0 here would
      // make a cut-off upload look complete.
      if (stream_.closed || connection_.dead()) {
        failure_ = "read request body: the stream was reset";
        return fail(failure_);
      }
      // Reached only when the handler wants bytes that are not here yet, so one that answers
      // without reading does not invite the body.
      sendContinue();
      // Being woken does not tell what changed, so the loop tests every condition again.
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
    // nghttp2 wants non-const pointers but copies the fields under NV_FLAG_NONE. The "- 1" leaves
    // out the terminating zero byte.
    nghttp2_nv nv{reinterpret_cast<uint8_t*>(const_cast<char*>(kStatus)),
                  reinterpret_cast<uint8_t*>(const_cast<char*>(k100)), sizeof kStatus - 1,
                  sizeof k100 - 1, NGHTTP2_NV_FLAG_NONE};
    nghttp2_submit_headers(connection_.session(), NGHTTP2_FLAG_NONE, stream_.id, nullptr, &nv, 1,
                           nullptr);
    connection_.signalWriter();
  }

  bool failed() const { return !failure_.empty(); }

 private:
  Http2StreamHost& connection_;
  Http2Stream& stream_;
  asio::yield_context yield_;
  bool expectContinue_;
  bool continueSent_ = false;
  std::string failure_;
};

// Headers a connection-oriented HTTP/1.1 answer may carry that HTTP/2 forbids.
bool isConnectionSpecific(std::string_view lowerName) {
  // Compares exactly, so the name must already be in lower case, as submit() passes it.
  return lowerName == "connection" || lowerName == "keep-alive" ||
         lowerName == "proxy-connection" || lowerName == "transfer-encoding" ||
         lowerName == "upgrade" || lowerName == "te";
}

// nghttp2 asks how much of the answer's body the next DATA frame carries; the frame is then
// built straight from the stream's buffer (takeResponseBody), without a copy in between.
ssize_t readResponseBody(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* dataFlags,
                         nghttp2_data_source* source, void*) {
  auto& stream = *static_cast<Http2Stream*>(source->ptr);
  const size_t available = stream.unsent();
  if (available > 0) {
    const size_t n = std::min(length, available);
    *dataFlags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (n == available && stream.outputDone && !stream.shortBody) {
      *dataFlags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }
  if (stream.fileLeft > 0 && stream.fileFd >= 0) {
    // Read now, for the frame about to be sent: a stream that waits on its client's window
    // or on the socket holds no bytes of its own.
    const size_t n = std::min({length, kFileFrameLimit, static_cast<size_t>(stream.fileLeft)});
    std::string& scratch = *stream.frameScratch;
    scratch.resize(n);
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(stream.fileFd, scratch.data() + got, n - got,
                                stream.fileOffset + static_cast<off_t>(got));
      if (r > 0) {
        got += static_cast<size_t>(r);
      } else if (r == 0 || errno != EINTR) {
        stream.fileError = r == 0 ? -1 : errno;
        stream.wake.cancel();
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
      }
    }
    *dataFlags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (stream.fileEnds && n == static_cast<size_t>(stream.fileLeft)) {
      *dataFlags |= NGHTTP2_DATA_FLAG_EOF;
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
  StreamResponseWriter(Http2StreamHost& connection, Http2Stream& stream, asio::yield_context yield,
                       bool isHead)
      : connection_(connection), stream_(stream), yield_(yield), isHead_(isHead) {}

  s3::HeaderMap& headers() override { return headers_; }

  void writeHeader(int status) override {
    // Only the first call counts. Interim codes such as 150 are also out of range here and become
    // 500.
    if (status_ != 0) {
      return;
    }
    status_ = (status < 200 || status > 999) ? 500 : status;
    // The headers are copied now, so changes the handler makes through headers() after this point
    // have no effect.
    frozen_ = headers_;
    const std::string_view declared = frozen_.get("Content-Length");
    if (!declared.empty()) {
      // An unreadable or negative length is removed rather than sent, and declared_ stays -1,
      // which turns off the length checks.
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
    takeShare(n);
    size_t done = 0;
    while (done < n) {
      auto room = waitForRoom();
      if (!room) {
        return std::unexpected(room.error());
      }
      const size_t piece = std::min(n - done, *room);
      stream_.out.reserve(stream_.out.size() + piece);
      stream_.out.append({data.data() + done, piece});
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

  // The file range goes out in DATA frames read from the file as the connection sends them
  // (HTTP/2 frames cannot use sendfile); waits until all of it was taken.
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
    if (want <= static_cast<int64_t>(kSmallFileInBuffer)) {
      return sendSmallFile(fd, offset, want, overflow);
    }
    stream_.fileFd = fd;
    stream_.fileOffset = offset;
    stream_.fileLeft = want;
    stream_.fileError = 0;
    // The answer's last bytes: their frame ends the stream, with no empty frame after it.
    stream_.fileEnds = declared_ >= 0 && bodySent_ + want == declared_;
    // The fd is the caller's: the connection never reads it once this returns.
    struct Detach {
      Http2Stream& stream;
      ~Detach() {
        stream.fileFd = -1;
        stream.fileLeft = 0;
      }
    } detach{stream_};
    queued();
    while (stream_.fileLeft > 0) {
      if (stream_.fileError != 0) {
        failure_ = stream_.fileError < 0 ? std::string("send file: the file ended early")
                                         : errorFromErrno(stream_.fileError, "send file").message;
        return fail(failure_);
      }
      if (auto ok = usable(); !ok) {
        return std::unexpected(ok.error());
      }
      const int64_t left = stream_.fileLeft;
      if (!connection_.waitOn(stream_, connection_.writeTimeout(), yield_) &&
          stream_.fileLeft == left) {
        failure_ = "write response: timed out";
        connection_.resetStream(stream_, NGHTTP2_CANCEL);
        return fail(failure_);
      }
    }
    bodySent_ += want;
    if (overflow) {
      failure_ = "wrote more than the declared Content-Length";
      return fail(failure_);
    }
    return want;
  }

  // A small file is read whole into the stream's buffer: it leaves with the answer's end in
  // one frame, and the handler goes on at once.
  Result<int64_t> sendSmallFile(int fd, int64_t offset, int64_t want, bool overflow) {
    takeShare(static_cast<size_t>(want));
    int64_t sent = 0;
    while (sent < want) {
      auto room = waitForRoom();
      if (!room) {
        return std::unexpected(room.error());
      }
      size_t piece = static_cast<size_t>(std::min<int64_t>(want - sent, *room));
      stream_.out.reserve(stream_.out.size() + piece);
      while (piece > 0) {
        const std::span<char> space = stream_.out.tailSpace();
        const ssize_t got = ::pread(fd, space.data(), std::min(piece, space.size()), offset + sent);
        if (got <= 0) {
          const int err = errno;
          if (got < 0 && err == EINTR) {
            continue;
          }
          failure_ = got == 0 ? std::string("send file: the file ended early")
                              : errorFromErrno(err, "send file").message;
          return fail(failure_);
        }
        stream_.out.commit(static_cast<size_t>(got));
        piece -= static_cast<size_t>(got);
        sent += got;
        bodySent_ += got;
      }
      queued();
    }
    if (overflow) {
      failure_ = "wrote more than the declared Content-Length";
      return fail(failure_);
    }
    return sent;
  }

  // The share of the answer memory that pays for the stream's buffer, taken once: as much as
  // the answer needs (when it declared its length), up to the buffer's limit.
  void takeShare(size_t next) {
    if (outShare_) {
      return;
    }
    size_t wanted = kResponseBufferLimit;
    if (declared_ >= 0) {
      wanted =
          static_cast<size_t>(std::clamp<int64_t>(declared_ - bodySent_, static_cast<int64_t>(next),
                                                  static_cast<int64_t>(kResponseBufferLimit)));
    }
    outShare_ = connection_.answerMemory().take(std::max<size_t>(wanted, 1));
    stream_.out.setLimit(outShare_.bytes());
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
    if (stream_.unsent() == 0) {
      stream_.out.release();  // its share of the answer memory goes with this writer
    }
    return !stream_.shortBody;
  }

 private:
  // Depends on status_, so writeHeader() must have run first.
  bool bodyAllowed() const { return !isHead_ && bodyAllowedForStatus(status_); }

  // Records a closed stream as this writer's failure, so later calls give the same error.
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
      if (held <= stream_.out.limit() / 2) {
        return stream_.out.limit() - held;
      }
      if (!connection_.waitOn(stream_, connection_.writeTimeout(), yield_) &&
          stream_.unsent() == held) {
        failure_ = "write response: timed out";
        connection_.resetStream(stream_, NGHTTP2_CANCEL);
        return fail(failure_);
      }
    }
  }

  // Both steps are needed: the first lets nghttp2 ask for this stream's data again, the second
  // gets the connection to send.
  void queued() {
    nghttp2_session_resume_data(connection_.session(), stream_.id);
    connection_.signalWriter();
  }

  // Sends the HEADERS frame; with `finishing` and no body, it also ends the stream.
  void submit(bool finishing) {
    // Set first, so no second HEADERS is submitted and sendContinue() stays silent from here on.
    stream_.responseSubmitted = true;
    if (!frozen_.contains("Date")) {
      frozen_.add("Date", httpDate());
    }
    // Every name and value goes into one text, laid out first and pointed into afterwards
    // (nghttp2 copies the fields while submitting).
    struct Field {
      // Offsets rather than pointers, because `text` may move in memory while it grows.
      size_t name, nameLength, value, valueLength;
    };
    std::vector<Field> fields;
    fields.reserve(frozen_.entries().size() + 1);
    std::string text = ":status" + std::to_string(status_);
    // ":status" is 7 characters, so for 200 the value starts at 7 and is 3 long. It goes first
    // because HTTP/2 requires pseudo-headers before ordinary fields.
    fields.push_back({0, 7, 7, text.size() - 7});
    for (const auto& [name, value] : frozen_.entries()) {
      if (!isHeaderToken(name)) {
        continue;
      }
      const size_t nameAt = text.size();
      text += name;
      // HTTP/2 field names must be lower case: "Content-Type" becomes "content-type".
      std::transform(text.begin() + static_cast<std::ptrdiff_t>(nameAt), text.end(),
                     text.begin() + static_cast<std::ptrdiff_t>(nameAt), [](char c) {
                       return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
                     });
      if (isConnectionSpecific(std::string_view(text).substr(nameAt))) {
        // Takes the name just appended back out of the text.
        text.resize(nameAt);
        continue;
      }
      const size_t valueAt = text.size();
      appendCleanHeaderValue(text, value);
      fields.push_back({nameAt, valueAt - nameAt, valueAt, text.size() - valueAt});
    }
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    // Taken only now that `text` has its final size; appending after this could leave the pointers
    // dangling.
    auto* base = reinterpret_cast<uint8_t*>(text.data());
    for (const Field& field : fields) {
      nva.push_back({base + field.name, base + field.value, field.nameLength, field.valueLength,
                     NGHTTP2_NV_FLAG_NONE});
    }
    // Without a provider the HEADERS frame itself ends the stream. If 5 bytes were declared and
    // none written, the provider stays, so that readResponseBody can reset the stream as short.
    const bool endsHere = finishing && (!bodyAllowed() || (bodySent_ == 0 && declared_ <= 0));
    nghttp2_data_provider provider{};
    // nghttp2 keeps this pointer for later callbacks, so the stream must outlive its response in
    // the session.
    provider.source.ptr = &stream_;
    provider.read_callback = readResponseBody;
    nghttp2_submit_response(connection_.session(), stream_.id, nva.data(), nva.size(),
                            endsHere ? nullptr : &provider);
    connection_.signalWriter();
  }

  Http2StreamHost& connection_;
  Http2Stream& stream_;
  asio::yield_context yield_;
  bool isHead_;
  s3::HeaderMap headers_;
  s3::HeaderMap frozen_;
  int status_ = 0;
  int64_t declared_ = -1;
  int64_t bodySent_ = 0;
  std::string failure_;
  AnswerMemory::Share outShare_;  // pays for the stream's answer buffer
};

}  // namespace

void takeResponseBody(Http2Stream& stream, size_t length, std::string& out) {
  if (stream.unsent() == 0 && stream.fileLeft > 0) {
    // The frame's file bytes were read into the scratch just before (readResponseBody).
    out.append(stream.frameScratch->data(), length);
    stream.fileOffset += static_cast<int64_t>(length);
    stream.fileLeft -= static_cast<int64_t>(length);
    if (stream.fileLeft == 0) {
      stream.wake.cancel();
    }
    return;
  }
  stream.out.moveTo(out, length);
  if (stream.unsent() <= stream.out.limit() / 2 || stream.outputDone) {
    stream.wake.cancel();  // room for the handler's next bytes, or its last ones went
  }
}

void serveHttp2Stream(Http2StreamHost& host, const Http2Context& context, Http2Stream& stream,
                      asio::yield_context yield) {
  if (stream.closed || host.dead()) {
    return;
  }
  auto target = parseRequestTarget(stream.path);
  if (stream.path.empty() || stream.path[0] != '/' || !target) {
    host.resetStream(stream, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  s3::Request request;
  // Upper-cased here once: everything after compares the method as S3 names it.
  request.method = util::toUpper(stream.method);
  request.target = stream.path;
  request.rawPath = std::move(target->rawPath);
  request.path = std::move(target->path);
  request.rawQuery = std::move(target->rawQuery);
  request.query = std::move(target->query);
  request.headers = std::move(stream.headers);
  // Signing and virtual hosts read the host; an HTTP/2 client names it in ":authority".
  const std::string_view hostHeader = request.headers.get("Host");
  request.host = hostHeader.empty() ? stream.authority : std::string(hostHeader);
  if (!request.headers.contains("Host") && !stream.authority.empty()) {
    request.headers.add("Host", stream.authority);
  }
  request.protocol = "HTTP/2.0";
  const std::string_view length = request.headers.get("Content-Length");
  if (!length.empty()) {
    request.contentLength = util::parseDecimal(util::trimSpace(length)).value_or(-1);
  } else {
    // A body that arrived with its head is whole by now: its length is known.
    request.contentLength = stream.remoteEnded ? static_cast<int64_t>(stream.unread()) : -1;
  }
  request.remoteAddress = context.remote;
  request.isTls = context.isTls;
  PoolBlockingRunner blockingRunner(context.blocking, yield);
  request.blocking = &blockingRunner;
  request.clientGone = [&stream] { return stream.gone.load(std::memory_order_relaxed); };
  const bool expectContinue =
      util::equalsIgnoreCase(util::trimSpace(request.headers.get("Expect")), "100-continue");
  StreamBodyReader body(host, stream, yield, expectContinue);
  request.body = &body;
  if (expectContinue && stream.remoteEnded) {
    body.sendContinue();
  }
  StreamResponseWriter writer(host, stream, yield, request.method == "HEAD");
  char mark = 0;
  bool handlerFailed = false;
  try {
    context.handler(writer, request);
  } catch (const boost::context::detail::forced_unwind&) {
    throw;  // the coroutine is being torn down; never swallow this
  } catch (const std::exception& e) {
    unpoisonDeadStack(&mark);
    handlerFailed = true;
    logLine(util::formatText("an HTTP/2 request from %s failed unexpectedly: %s", context.remote,
                             e.what()));
  } catch (...) {
    unpoisonDeadStack(&mark);
    handlerFailed = true;
    logLine(util::formatText("an HTTP/2 request from %s failed unexpectedly: unknown failure",
                             context.remote));
  }
  writer.finish(handlerFailed);
}

}  // namespace hollin::http
