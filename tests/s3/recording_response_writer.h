// Test helpers for the response writers: an in-memory ResponseWriter that records exactly what
// was sent, and a Larder whose log lines land in files of a temp folder.
#pragma once

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "log/log_writer.h"
#include "s3/http_types.h"
#include "s3/larder.h"

namespace hollin::s3::testing {

class RecordingResponseWriter final : public ResponseWriter {
 public:
  HeaderMap& headers() override { return headerMap; }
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

  HeaderMap headerMap;
  std::vector<HeaderMap::Entry> headersAtStatus;
  int status = 0;
  int statusCalls = 0;
  int writeCalls = 0;
  std::string body;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "hollin-s3-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A Larder without a system log whose standard output and error are files.
class LoggingLarder {
 public:
  LoggingLarder()
      : larder(initLarderObject("")), outPath_(dir.path("stdout")), errPath_(dir.path("stderr")) {
    console_.outFd = ::open(outPath_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    console_.errFd = ::open(errPath_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    larder->logWriter = std::make_unique<log::LogWriter>(console_);
    larder->sysLogger.reset();
  }
  ~LoggingLarder() {
    larder->logWriter.reset();
    ::close(console_.outFd);
    ::close(console_.errFd);
  }
  LoggingLarder(const LoggingLarder&) = delete;
  LoggingLarder& operator=(const LoggingLarder&) = delete;

  // Waits for the background writer, then reads the console files.
  std::string out() {
    larder->logWriter->waitIdle(std::chrono::seconds(20));
    return readFile(outPath_);
  }
  std::string err() {
    larder->logWriter->waitIdle(std::chrono::seconds(20));
    return readFile(errPath_);
  }

  TempDir dir;
  std::unique_ptr<Larder> larder;

 private:
  std::string outPath_;
  std::string errPath_;
  log::LogConsole console_;
};

}  // namespace hollin::s3::testing
