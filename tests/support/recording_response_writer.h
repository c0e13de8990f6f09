// An in-memory ResponseWriter that records exactly what was sent.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "s3/http_types.h"

namespace hollin::testing {

class RecordingResponseWriter final : public s3::ResponseWriter {
 public:
  s3::HeaderMap& headers() override { return headerMap; }
  void writeHeader(int code) override {
    ++statusCalls;
    if (status == 0) {
      status = code;
      headersAtStatus = headerMap.entries();
    }
  }
  Result<size_t> write(std::span<const char> data) override {
    ++writeCalls;
    if (status == 0) {
      writeHeader(200);
    }
    body.append(data.data(), data.size());
    return data.size();
  }

  s3::HeaderMap headerMap;
  // The headers as they were when the status went out: what a client would have received.
  std::vector<s3::HeaderMap::Entry> headersAtStatus;
  int status = 0;
  int statusCalls = 0;
  int writeCalls = 0;
  std::string body;
};

}  // namespace hollin::testing
