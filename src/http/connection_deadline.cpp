#include "http/connection_deadline.h"

#include <boost/system/error_code.hpp>

namespace hollin::http {

using Clock = std::chrono::steady_clock;

struct ConnectionDeadline::State {
  explicit State(boost::asio::ip::tcp::socket& s) : socket(&s), timer(s.get_executor()) {}

  boost::asio::ip::tcp::socket* socket;  // null once the connection has gone
  boost::asio::steady_timer timer;
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point armedFor = Clock::time_point::max();  // max: no wait pending
  uint64_t generation = 0;  // a wait whose generation is older was replaced
};

ConnectionDeadline::ConnectionDeadline(boost::asio::ip::tcp::socket& socket)
    : state_(std::make_shared<State>(socket)) {}

ConnectionDeadline::~ConnectionDeadline() {
  // The pending wait holds the state and finds the socket gone.
  state_->socket = nullptr;
  state_->timer.cancel();
}

ConnectionDeadline::Step ConnectionDeadline::limit(std::chrono::milliseconds limit) {
  State& s = *state_;
  const Clock::time_point outer = s.deadline;
  s.deadline = limit.count() > 0 ? Clock::now() + limit : Clock::time_point::max();
  if (s.deadline < s.armedFor) {
    arm(state_);
  }
  return Step(*this, outer);
}

// A pending wait stays: when it fires, it ends if no step is limited by then, and otherwise
// waits for the limit then in force.
void ConnectionDeadline::restore(Clock::time_point deadline) {
  State& s = *state_;
  s.deadline = deadline;
  if (s.deadline < s.armedFor) {
    arm(state_);
  }
}

void ConnectionDeadline::arm(const std::shared_ptr<State>& state) {
  State& s = *state;
  s.armedFor = s.deadline;
  const uint64_t generation = ++s.generation;
  s.timer.expires_at(s.deadline);  // a replaced wait completes as cancelled and is ignored
  s.timer.async_wait([state, generation](const boost::system::error_code&) {
    State& s = *state;
    if (s.socket == nullptr || generation != s.generation) {
      return;
    }
    s.armedFor = Clock::time_point::max();
    if (s.deadline == Clock::time_point::max()) {
      return;
    }
    if (Clock::now() < s.deadline) {
      arm(state);  // the limit moved on since this wait began
      return;
    }
    boost::system::error_code ignored;
    s.socket->close(ignored);
  });
}

}  // namespace hollin::http
