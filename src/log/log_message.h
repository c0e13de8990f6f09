// One log message, kept unformatted until a log writer needs its text: a plain text, an
// error's message, or a printf-style format with its arguments (owned copies). Its text is
// one line: trailing line breaks are dropped and control characters escaped (escapeLogText),
// except for a message made with lines(), whose maker escaped every field itself.
// Immutable once made; safe to read from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "util/error.h"
#include "util/format.h"

namespace hollin::log {

// True when the text contains "error", "write failed", "read failed", "warn" or "expected"
// at any position, without regard to case ("unexpected" and "Errors" count).
bool isErrorString(std::string_view text);

class LogMessage {
 public:
  LogMessage() = default;
  LogMessage(std::string text);
  LogMessage(std::string_view text) : LogMessage(std::string(text)) {}
  LogMessage(const char* text) : LogMessage(std::string(text ? text : "")) {}
  LogMessage(const Error& err) : LogMessage(err.message) {}

  // A format text and its arguments, formatted with util::formatText when written. Texts are
  // copied, so views given here may end with the call.
  template <class... Args>
  static LogMessage format(std::string_view fmt, Args&&... args) {
    LogMessage message;
    message.body_ = std::make_shared<FormatBody<Owned<Args>...>>(
        std::string(fmt), std::tuple<Owned<Args>...>(std::forward<Args>(args)...));
    return message;
  }

  // A text of several lines, such as a request head: its line breaks are its own, and every
  // field in it that came from outside was escaped with escapeLogText by its maker.
  static LogMessage lines(std::string text);

  // The message text (formats a format message; costs the formatting each time).
  std::string text() const;
  // True when the plain text, or the format text or any argument in its default text
  // form, reads as an error (isErrorString).
  bool looksLikeError() const;
  // Bytes the message holds, for the writer's memory bound.
  size_t approximateSize() const;

 private:
  struct Body {
    virtual ~Body() = default;
    virtual std::string render() const = 0;
    virtual bool looksLikeError() const = 0;
    virtual size_t size() const = 0;
    virtual bool escapedByMaker() const { return false; }
  };

  struct TextBody final : Body {
    explicit TextBody(std::string t, bool l = false) : text(std::move(t)), lines(l) {}
    std::string render() const override { return text; }
    bool looksLikeError() const override { return isErrorString(text); }
    size_t size() const override { return text.size(); }
    bool escapedByMaker() const override { return lines; }
    std::string text;
    bool lines;
  };

  // Texts are held as std::string; everything else as the value's own decayed type.
  template <class T>
  using Owned = std::conditional_t<std::is_convertible_v<const std::decay_t<T>&, std::string_view>,
                                   std::string, std::decay_t<T>>;

  template <class... Ts>
  struct FormatBody final : Body {
    FormatBody(std::string f, std::tuple<Ts...> a) : fmt(std::move(f)), args(std::move(a)) {}
    std::string render() const override {
      return std::apply([&](const Ts&... a) { return util::formatText(fmt, a...); }, args);
    }
    bool looksLikeError() const override {
      return isErrorString(fmt) ||
             std::apply(
                 [](const Ts&... a) {
                   return (isErrorString(util::FormatArg(a).valueText()) || ...);
                 },
                 args);
    }
    size_t size() const override {
      size_t total = fmt.size();
      std::apply([&](const Ts&... a) { ((total += sizeOf(a)), ...); }, args);
      return total;
    }
    template <class T>
    static size_t sizeOf(const T& value) {
      if constexpr (std::is_same_v<T, std::string>) {
        return value.size();
      } else if constexpr (std::is_same_v<T, Error>) {
        return value.message.size();
      } else {
        return sizeof(T);
      }
    }
    std::string fmt;
    std::tuple<Ts...> args;
  };

  std::shared_ptr<const Body> body_;
};

}  // namespace hollin::log
