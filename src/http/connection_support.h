// Pieces both connection kinds (HTTP/1.1 and HTTP/2) share: the coroutine stack size, the
// server's own log line, the Date value, header cleaning and the blocking-work runner.
// Internal to http/: it brings in Asio.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include "s3/http_types.h"

namespace hollin::http {

// Virtual size of each connection's (and each HTTP/2 stream's) stack; only the pages a
// request touches become resident.
inline constexpr size_t kStackSize = 512 * 1024;

// One line on standard error, as the server's own failures are reported.
void logLine(std::string_view text);

// The current time as an HTTP Date value.
std::string httpDate();

bool bodyAllowedForStatus(int status);

// Header names are tokens; values may not break the head into more lines.
bool isTokenChar(unsigned char c);
std::string cleanHeaderValue(std::string_view value);

// AddressSanitizer cannot follow the coroutine's stack switches, so an exception thrown on a
// coroutine stack leaves the unwound frames poisoned; clears the dead part below the caller.
void unpoisonDeadStack(const char* stackMark);

// Runs blocking work on the blocking pool and resumes the request's coroutine on its own
// executor when the work is done.
class PoolBlockingRunner final : public s3::BlockingRunner {
 public:
  PoolBlockingRunner(boost::asio::thread_pool& pool, boost::asio::yield_context yield)
      : pool_(pool), yield_(std::move(yield)) {}

  void run(const std::function<void()>& work) override {
    std::exception_ptr failure;
    boost::asio::async_initiate<boost::asio::yield_context, void()>(
        [this, &work, &failure](auto handler) {
          boost::asio::post(pool_, [&work, &failure, handler = std::move(handler)]() mutable {
            try {
              work();
            } catch (...) {
              failure = std::current_exception();
            }
            auto executor = boost::asio::get_associated_executor(handler);
            boost::asio::dispatch(executor, std::move(handler));
          });
        },
        yield_);
    if (failure) {
      std::rethrow_exception(failure);
    }
  }

 private:
  boost::asio::thread_pool& pool_;
  boost::asio::yield_context yield_;
};

}  // namespace hollin::http
