#include "log/log_message.h"

#include <array>

#include "log/log_escape.h"
#include "util/strings.h"

namespace hollin::log {

bool isErrorString(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kErrorWords = {
      "error", "write failed", "read failed", "warn", "expected"};
  // The words are ASCII, so comparing equal byte lengths without ASCII case is the same as
  // Unicode simple folding: no multi-byte character folds onto one of their letters.
  for (std::string_view word : kErrorWords) {
    for (size_t at = 0; at + word.size() <= text.size(); ++at) {
      if (util::equalsIgnoreCase(text.substr(at, word.size()), word)) {
        return true;
      }
    }
  }
  return false;
}

LogMessage::LogMessage(std::string text) : body_(std::make_shared<TextBody>(std::move(text))) {}

LogMessage LogMessage::lines(std::string text) {
  LogMessage message;
  message.body_ = std::make_shared<TextBody>(std::move(text), true);
  return message;
}

std::string LogMessage::text() const {
  if (!body_) {
    return {};
  }
  std::string text = body_->render();
  if (body_->escapedByMaker()) {
    return text;
  }
  std::string_view kept = text;
  while (!kept.empty() && (kept.back() == '\n' || kept.back() == '\r')) {
    kept.remove_suffix(1);
  }
  return escapeLogText(kept);
}

bool LogMessage::looksLikeError() const { return body_ && body_->looksLikeError(); }

size_t LogMessage::approximateSize() const { return body_ ? body_->size() : 0; }

}  // namespace hollin::log
