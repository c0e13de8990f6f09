#include "http/address_channel.h"

namespace hollin::http {

void AddressChannel::announce(std::string text) {
  {
    std::lock_guard lock(mu_);
    texts_.push_back(std::move(text));
  }
  cv_.notify_all();
}

std::optional<std::string> AddressChannel::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !texts_.empty(); })) {
    return std::nullopt;
  }
  std::string text = std::move(texts_.front());
  texts_.pop_front();
  return text;
}

// The stopper runs under the lock, so it never runs after setStopper(nullptr) returned and
// the server it refers to is gone.
void AddressChannel::requestStop() {
  std::lock_guard lock(mu_);
  stopRequested_ = true;
  if (stopper_) {
    stopper_();
  }
}

void AddressChannel::setStopper(std::function<void()> stopper) {
  std::lock_guard lock(mu_);
  stopper_ = std::move(stopper);
  if (stopRequested_ && stopper_) {
    stopper_();
  }
}

}  // namespace hollin::http
