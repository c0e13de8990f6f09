// Pieces both connection kinds (HTTP/1.1 and HTTP/2) share: the coroutine stack size, the
// server's own log line, the Date value, header cleaning and the blocking-work runner.
// Internal to http/: it brings in Asio.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include "s3/http_types.h"

namespace hollin::http {

// Virtual size of each connection's (and each HTTP/2 stream's) stack; only the pages a
// request touches become resident.
inline constexpr size_t kStackSize = 512 * 1024;

// One line on standard error, as the server's own failures are reported.
void logLine(std::string_view text);

// The CPUs this process may run on (its affinity mask: taskset, a container's cpuset), at
// least 1; what the machine has only when the mask cannot be read.
unsigned usableCpus();

// The current time as an HTTP Date value.
std::string httpDate();

bool bodyAllowedForStatus(int status);

// Header names are tokens (not empty); values may not break the head into more lines, so a
// value is appended without its surrounding blanks and with CR, LF and NUL as spaces.
bool isHeaderToken(std::string_view name);
void appendCleanHeaderValue(std::string& out, std::string_view value);

// AddressSanitizer cannot follow the coroutine's stack switches, so an exception thrown on a
// coroutine stack leaves the unwound frames poisoned; clears the dead part below the caller.
void unpoisonDeadStack(const char* stackMark);

// Clears AddressSanitizer's marks on a whole coroutine stack (nothing without ASan). A
// coroutine's first frames never return, so its stack keeps their marks after it ended; a
// stack used again, or mapped anew where an old one was, would report them as faults.
void unpoisonStack(const boost::context::stack_context& stack);

// The guarded stack of a connection's or a stream's coroutine, clean of old marks.
class CoroutineStack {
 public:
  boost::context::stack_context allocate() {
    boost::context::stack_context stack = make_.allocate();
    unpoisonStack(stack);
    return stack;
  }
  void deallocate(boost::context::stack_context& stack) { make_.deallocate(stack); }

 private:
  boost::context::protected_fixedsize_stack make_{kStackSize};
};

// Whether a connection waits for its next request (and since when), for the server that
// closes the longest idle ones when it has too many. Set by the connection's own thread,
// read by the acceptor's.
class ConnectionActivity {
 public:
  ConnectionActivity() { idle(); }
  void idle() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    idleSince_.store(now > 0 ? now : 1, std::memory_order_relaxed);
  }
  void busy() { idleSince_.store(0, std::memory_order_relaxed); }
  // Clock ticks when it became idle; 0 while it serves a request.
  int64_t idleSince() const { return idleSince_.load(std::memory_order_relaxed); }

  // Set while a close for being idle is on its way to the connection's loop.
  bool evicting = false;  // guarded by the server's connection registry

 private:
  std::atomic<int64_t> idleSince_{0};
};

// Runs blocking work on the blocking pool and resumes the request's coroutine on its own
// executor when the work is done.
class PoolBlockingRunner final : public s3::BlockingRunner {
 public:
  PoolBlockingRunner(boost::asio::thread_pool& pool, boost::asio::yield_context yield)
      : pool_(pool), yield_(std::move(yield)) {}
  ~PoolBlockingRunner() override { joinHoldingThread(); }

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

  void start(std::function<void()> work) override {
    join();
    auto started = std::make_shared<Started>();
    started_ = started;
    boost::asio::post(pool_, [started, work = std::move(work)] {
      std::exception_ptr failure;
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
      std::function<void()> resume;
      {
        std::lock_guard lock(started->mutex);
        started->failure = failure;
        started->done = true;
        resume = std::move(started->resume);
      }
      started->ended.notify_all();
      if (resume) {
        resume();
      }
    });
  }

  void join() override {
    // Kept in started_ while the request waits, so a request torn down meanwhile still waits
    // for the work in its destructor.
    std::shared_ptr<Started> started = started_;
    if (!started) {
      return;
    }
    boost::asio::async_initiate<boost::asio::yield_context, void()>(
        [&started](auto handler) {
          auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
          auto resume = [waiting] {
            auto executor = boost::asio::get_associated_executor(*waiting);
            boost::asio::dispatch(executor, std::move(*waiting));
          };
          std::unique_lock lock(started->mutex);
          if (!started->done) {
            started->resume = std::move(resume);
            return;
          }
          lock.unlock();
          // Already ended: resumed through the executor, never from inside this call.
          auto executor = boost::asio::get_associated_executor(*waiting);
          boost::asio::post(executor, std::move(*waiting));
        },
        yield_);
    started_.reset();
    if (started->failure) {
      std::rethrow_exception(started->failure);
    }
  }

  void joinHoldingThread() noexcept override {
    std::shared_ptr<Started> started = std::move(started_);
    if (started) {
      std::unique_lock lock(started->mutex);
      started->ended.wait(lock, [&] { return started->done; });
    }
  }

 private:
  struct Started {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::exception_ptr failure;
    std::function<void()> resume;  // set while the request waits for the work
  };

  boost::asio::thread_pool& pool_;
  boost::asio::yield_context yield_;
  std::shared_ptr<Started> started_;
};

}  // namespace hollin::http
