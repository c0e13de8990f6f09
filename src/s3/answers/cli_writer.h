// CliWriter: the response writer of an in-process client request. Successful bodies go to
// the user's output, error documents are collected for the client's messages. One writer
// belongs to one request on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "s3/http_types.h"

namespace hollin::s3 {

class CliWriter final : public ResponseWriter {
 public:
  HeaderMap& headers() override { return headers_; }
  // Records the status when none is recorded yet.
  void writeHeader(int status) override;
  // Status 200 unless set; onHeaders at the first write() (also an empty one); then the bytes
  // go to outputStream (every status with shouldPassthroughS3ClientErrors, else 2xx), or to
  // xmlError (status 400 or more), or are dropped and reported written.
  Result<size_t> write(std::span<const char> data) override;
  // Empties the headers and clears the status.
  void reset();

  std::ostream* outputStream = nullptr;  // borrowed; null for none
  std::optional<std::string> xmlError;   // collects error bodies when present
  int64_t bytesWritten = 0;
  int statusCode = 0;  // 0 until set
  bool shouldPassthroughS3ClientErrors = false;
  std::function<void(CliWriter&)> onHeaders;

 private:
  HeaderMap headers_;
  bool wroteOnce_ = false;
};

// An onHeaders callback: writes "HTTP/1.1 <code> <reason>\r\n" and the headers
// (formatResponseHeadersImpl) to the writer's outputStream when it has one.
void writeResponseHeaders(CliWriter& writer);

// The standard reason phrase of an HTTP status ("Not Found"); "" for an unknown code.
std::string_view httpStatusText(int status);

}  // namespace hollin::s3
