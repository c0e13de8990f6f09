/*
 * Starts a server on its own thread and stops it on destruction.
 */
#include "support/running_server.h"

#include <string>

#include <gtest/gtest.h>

namespace hollin::testing {

RunningServer::RunningServer(http::RequestHandler handler, http::ServerOptions options) {
  // Port 0 lets the system choose a free one.
  auto listening = http::Server::listen("127.0.0.1", 0);
  if (!listening) {
    ADD_FAILURE() << listening.error().message;
    return;
  }
  server_ = std::move(*listening);
  const std::string bound = server_->boundAddress();
  port_ = static_cast<uint16_t>(std::stoi(bound.substr(bound.rfind(':') + 1)));
  thread_ = std::thread(
      [this, handler = std::move(handler), options] { (void)server_->run(handler, options); });
}

RunningServer::~RunningServer() {
  if (server_) {
    // Stop first, or join would wait on run.
    server_->stop();
    thread_.join();
  }
}

}  // namespace hollin::testing
