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
  // Wraps inner (which must outlive the writer) around the given buffer; a buffer without
  // bytes is replaced by a new one of util::kPoolBufferSize bytes.
  ServerWriter(ResponseWriter& inner, std::optional<util::PooledBuffer> buffer);

  // The headers of Inner.
  HeaderMap& Header() override;
  // Records the status when none is recorded yet; nothing is sent.
  void WriteHeader(int status) override;
  // Buffers all of data and returns its size. Once the writer has been flushed it takes
  // nothing and fails with the end-of-stream error.
  Result<size_t> Write(std::span<const char> data) override;
  // Sends the file through Inner when the answer has not been sent yet: the status, then the
  // bytes, and marks the writer flushed (the final Flush sends nothing, its hooks do not run).
  Result<int64_t> SendFile(int fd, int64_t offset, int64_t length) override;

  // Writes the text as XML element content: "<", ">" and "&" escaped, valid UTF-8 kept, each
  // byte that is not valid UTF-8 replaced by U+FFFD.
  void WriteXmlString(std::string_view text);
  // Writes the value in decimal.
  void WriteInteger(int64_t value);

  // Sends the answer once: sets Content-Length to the body size unless the handler set it,
  // status 200 unless one was set, calls every OnFlushList hook with the body, sends status
  // and body to Inner (keeping the result in Error) and calls OnPostFlush. Later calls send
  // nothing. Every call empties the body buffer.
  void Flush();

  // For a handler that sends its answer straight to Inner (a body of any size): from now on
  // the writer sends nothing, and its hooks do not run.
  void MarkFlushed();
  bool IsFlushed() const { return flushed; }

  // The body buffered so far. Valid until the next write or flush.
  std::span<const char> Body();

  // Gives the pooled buffer back (to the pool it came from). The writer must not be written
  // again.
  void ReleaseBuffer();

  ResponseWriter* Inner;
  // The pooled buffer; empty after ReleaseBuffer.
  std::optional<util::PooledBuffer> Buffer;
  // The body once it outgrew Buffer: then all of it is here and Buffer is unused.
  std::vector<char> Overflow;
  // The result of the single write to Inner; recorded for the curious, not acted on.
  Status Error;
  // Bytes buffered.
  size_t Pos = 0;
  // 0 until a status is set.
  int StatusCode = 0;
  // Each is called once with the whole body just before it is sent.
  std::vector<std::function<void(std::span<const char>)>> OnFlushList;
  // Called after the body has been sent.
  std::function<void()> OnPostFlush;

 private:
  void append(std::span<const char> data);
  char* bufferData();
  size_t bufferSize() const;

  bool flushed = false;
};

// A new writer around inner with a buffer from the Larder's pool. Safe from any thread.
std::unique_ptr<ServerWriter> openServerWriter(Larder& larder, ResponseWriter& inner);

// Sends what the writer holds (Flush) and gives its buffer back to the pool. Does nothing
// for a null writer. Every response path ends here.
void finishServerWriter(Larder& larder, ServerWriter* writer);

}  // namespace hollin::s3
