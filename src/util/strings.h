// Small text helpers shared by every subsystem. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hollin::util {

// Trims ASCII white space (space, \t, \n, \v, \f, \r) from both ends.
std::string_view trimSpace(std::string_view text);
// Trims every double quote from both ends (ETags in condition headers).
std::string_view trimQuotes(std::string_view text);
std::string toLower(std::string_view text);
// Lower-cases the ASCII letters of text from `from` on, in place.
void toLowerInPlace(std::string& text, size_t from = 0);
std::string toUpper(std::string_view text);
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Splits at every occurrence of sep; empty pieces are kept ("a,,b" gives a, "", b).
std::vector<std::string> split(std::string_view text, std::string_view sep);
std::string join(const std::vector<std::string>& pieces, std::string_view sep);
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);

// %XX decoding; with plusIsSpace also "+" to " " (a URL query component). Nothing for a
// malformed escape.
std::optional<std::string> unescapeText(std::string_view text, bool plusIsSpace);

// Parses a 64-bit signed integer with an optional sign and base prefix: 0x/0X hexadecimal,
// 0o/0O or a leading 0 octal, 0b/0B binary; an underscore may stand between digits or
// right after a letter prefix ("1_000", "0x_ff"). Returns nothing when the whole text is
// not such a number or it does not fit.
std::optional<int64_t> parseInteger(std::string_view text);

// Plain decimal parse (optional sign, digits only) of the whole text.
std::optional<int64_t> parseDecimal(std::string_view text);

// Whether text is well-formed UTF-8: no overlong forms, surrogates or points beyond Unicode.
bool isValidUtf8(std::string_view text);

}  // namespace hollin::util
