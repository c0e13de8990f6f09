// The queue on which an in-process server announces its address ("http://127.0.0.1:PORT")
// or its start-up failure ("error: ..."), and through which its caller can stop it.
// Thread-safe: the server and its caller use it from different threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace hollin::http {

class AddressChannel {
 public:
  // Server side: queues one announcement.
  void announce(std::string text);
  // Caller side: the next announcement, or nothing when none came within the timeout.
  std::optional<std::string> next(std::chrono::milliseconds timeout);

  // Caller side: asks the server to stop; serving then ends without an error. Safe before
  // the server has started (it stops as soon as it does) and after it ended.
  void requestStop();
  // Server side: how to stop the running server, or nothing once it no longer runs. Called
  // at once when a stop was already requested. The stopper must not call back into the
  // channel.
  void setStopper(std::function<void()> stopper);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> texts_;
  std::function<void()> stopper_;
  bool stopRequested_ = false;
};

}  // namespace hollin::http
