// The time limit of a connection's current step (reading a head, a body read, a write, the
// wait between requests). When it passes, the socket is closed, which ends whatever the
// connection waits for. Internal to http/: it brings in Asio.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace hollin::http {

// Moving the limit costs a clock read: one timer stays armed for an earlier limit and, when
// it fires before the current one, waits again. Arming a timer for each read and write would
// cost a timer-queue entry, a cancel and a completion each, a large part of a small request.
// Used on the socket's own thread only.
class ConnectionDeadline {
 public:
  explicit ConnectionDeadline(boost::asio::ip::tcp::socket& socket);
  ~ConnectionDeadline();
  ConnectionDeadline(const ConnectionDeadline&) = delete;
  ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;

  // The limit of one step (a read, a write, a handshake), lifted when the step ends: the work
  // between steps, such as a handler's long copy, is never cut off. A step taken within
  // another gives the outer limit back when it ends.
  class Step {
   public:
    ~Step() { owner_.restore(outer_); }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    friend class ConnectionDeadline;
    Step(ConnectionDeadline& owner, std::chrono::steady_clock::time_point outer)
        : owner_(owner), outer_(outer) {}
    ConnectionDeadline& owner_;
    std::chrono::steady_clock::time_point outer_;
  };

  // The socket closes once `limit` has passed from now, unless the step has ended; zero or
  // less: no limit.
  [[nodiscard]] Step limit(std::chrono::milliseconds limit);

 private:
  struct State;
  void restore(std::chrono::steady_clock::time_point deadline);
  static void arm(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace hollin::http
