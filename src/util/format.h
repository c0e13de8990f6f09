// printf-style message building with the system's verbs:
//   %s text, %d decimal, %02d/%4d padded, %x hex, %c one character, %f/%.2f floats,
//   %v a value in its default text form, %q a text in double quotes with escapes, %% a percent.
// %v prints: an Error as its message, text as is, numbers in decimal, booleans true/false,
// a list as "[a b c]", a dictionary as "map[k1:v1 k2:v2]" in ascending key order.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/error.h"

namespace hollin::util {

// One argument of formatText. Holds views: valid only during the call that made it.
class FormatArg {
 public:
  enum class Kind { Text, Signed, Unsigned, Float, Bool, Char, TextList, TextMap, IntList };

  FormatArg(std::string_view text) : kind_(Kind::Text), text_(text) {}
  FormatArg(const std::string& text) : kind_(Kind::Text), text_(text) {}
  FormatArg(const char* text) : kind_(Kind::Text), text_(text ? text : "") {}
  FormatArg(const Error& err) : kind_(Kind::Text), text_(err.message) {}
  FormatArg(bool value) : kind_(Kind::Bool), signed_(value) {}
  FormatArg(char value) : kind_(Kind::Char), signed_(static_cast<unsigned char>(value)) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
      FormatArg(T value) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::Signed;
      signed_ = value;
    } else {
      kind_ = Kind::Unsigned;
      unsigned_ = value;
    }
  }
  FormatArg(double value) : kind_(Kind::Float), float_(value) {}
  FormatArg(const std::vector<std::string>& list) : kind_(Kind::TextList), list_(&list) {}
  FormatArg(const std::vector<int64_t>& list) : kind_(Kind::IntList), ints_(&list) {}
  FormatArg(const std::map<std::string, std::string>& map) : kind_(Kind::TextMap), map_(&map) {}

  // The default text form (%v).
  std::string valueText() const;
  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t asSigned() const;
  double asFloat() const;

 private:
  Kind kind_ = Kind::Text;
  std::string_view text_;
  int64_t signed_ = 0;
  uint64_t unsigned_ = 0;
  double float_ = 0;
  const std::vector<std::string>* list_ = nullptr;
  const std::vector<int64_t>* ints_ = nullptr;
  const std::map<std::string, std::string>* map_ = nullptr;
};

std::string formatArgs(std::string_view fmt, std::initializer_list<FormatArg> args);

template <class... Args>
std::string formatText(std::string_view fmt, const Args&... args) {
  return formatArgs(fmt, {FormatArg(args)...});
}

// The %q form: double quotes around the text, with \" \\ \n \t ... and \xHH for other
// control bytes and invalid UTF-8; valid printable UTF-8 is kept.
std::string quoteText(std::string_view text);

// "1 byte", "12 bytes", "1.5K", "1023.9K", "1.0M" ... (tenths cut off, never rounded).
std::string formatSize(int64_t size);

}  // namespace hollin::util
