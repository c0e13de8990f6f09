// ServerWriter: the response writer every S3 answer goes through. It buffers the whole body
// (a pooled 1 MiB buffer, spilling into a growable one for larger answers) so Content-Length
// is exact, runs logging hooks over the finished body, and sends it once. One writer belongs
// to the task serving its request; it is not safe to share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "s3/http_types.h"
#include "util/buffer_pool.h"
#include "util/error.h"

namespace hollin::s3 {

struct Larder;

class ServerWriter final : public ResponseWriter {
 public:
  using FlushHook = std::function<void(std::span<const char>)>;

  // Wraps inner (which must outlive the writer) around the given buffer; a buffer without
  // bytes is replaced by a new one of util::kPoolBufferSize bytes.
  ServerWriter(ResponseWriter& inner, std::optional<util::PooledBuffer> buffer);
  // Wraps inner around a buffer borrowed from the pool at the first byte written: an answer
  // that goes straight to inner (a file, a relayed body) never holds one.
  ServerWriter(ResponseWriter& inner, util::BufferPool& pool);

  // The headers of the inner writer.
  HeaderMap& headers() override;
  // Records the status when none is recorded yet; nothing is sent.
  void writeHeader(int status) override;
  // Buffers all of data and returns its size. Once the writer has been flushed it takes
  // nothing and fails with the end-of-stream error.
  Result<size_t> write(std::span<const char> data) override;
  // Sends the file through the inner writer when the answer has not been sent yet: the
  // status, then the bytes, and marks the writer flushed (the final flush sends nothing, its
  // hooks do not run).
  Result<int64_t> sendFile(int fd, int64_t offset, int64_t length) override;

  // Writes the text as XML element content: "<", ">" and "&" escaped, valid UTF-8 kept, each
  // byte that is not valid UTF-8 replaced by U+FFFD. Control characters other than tab and
  // line feed (the carriage return included), U+FFFE and U+FFFF are written as character
  // references ("&#x1;"), as S3 writes them.
  void writeXmlString(std::string_view text);
  // Writes the value in decimal.
  void writeInteger(int64_t value);

  // Sends the answer once: sets Content-Length to the body size unless the handler set it,
  // status 200 unless one was set, calls every flush hook with the body, sends status and
  // body to the inner writer. Later calls send nothing. Every call empties the body buffer; a
  // small body is sent from a copy and the pooled buffer given back before the send.
  void flush();

  // For a handler that sends its answer straight to inner() (a body of any size): from now on
  // the writer sends nothing, and its hooks do not run. The pooled buffer goes back at once.
  void markFlushed();
  bool isFlushed() const { return flushed_; }

  // The body buffered so far. Valid until the next write or flush.
  std::span<const char> body();
  // Bytes buffered.
  size_t size() const { return pos_; }
  // True once the body outgrew the pooled buffer and moved to a growable one.
  bool spilled() const { return !overflow_.empty(); }
  // True while it holds a pooled buffer.
  bool holdsPooledBuffer() const { return buffer_.has_value(); }

  // Gives the pooled buffer back (to the pool it came from) and borrows none again; what is
  // written afterwards goes to the growable buffer.
  void releaseBuffer();

  // The writer the answer finally goes to.
  ResponseWriter& inner() const { return *inner_; }
  // 0 until a status is set.
  int statusCode() const { return statusCode_; }

  // Each hook is called once with the whole body just before it is sent.
  void addFlushHook(FlushHook hook) { onFlush_.push_back(std::move(hook)); }

 private:
  void append(std::span<const char> data);
  char* bufferData();
  size_t bufferSize() const;

  ResponseWriter* inner_;
  util::BufferPool* pool_ = nullptr;  // borrowed from at the first byte, while set
  std::optional<util::PooledBuffer> buffer_;
  // The body once it outgrew buffer_: then all of it is here and buffer_ is unused.
  std::vector<char> overflow_;
  size_t pos_ = 0;
  int statusCode_ = 0;
  std::vector<FlushHook> onFlush_;
  bool flushed_ = false;
};

// A new writer around inner that borrows a buffer from the Larder's pool at its first byte.
// Safe from any thread.
std::unique_ptr<ServerWriter> openServerWriter(Larder& larder, ResponseWriter& inner);

// Sends what the writer holds (flush) and gives its buffer back to the pool. Does nothing
// for a null writer. Every response path ends here.
void finishServerWriter(Larder& larder, ServerWriter* writer);

}  // namespace hollin::s3
