// A real HTTP server on 127.0.0.1 with a free port for tests: run on its own thread with the
// given handler and options, stopped and joined when it goes.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "http/server.h"

namespace hollin::testing {

class RunningServer {
 public:
  RunningServer(http::RequestHandler handler, http::ServerOptions options);
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  // The port it listens on; 0 when it could not listen (the test has then failed).
  uint16_t port() const { return port_; }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
};

}  // namespace hollin::testing
