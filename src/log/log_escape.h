// One log entry is one line: control characters in what goes into a line (keys, paths,
// header values, messages that carry them) are written as escapes, so no value a client
// sends can start a line of its own or move a terminal's cursor. Pure functions; safe from
// any thread.
#pragma once

#include <string>
#include <string_view>

namespace hollin::log {

// text with every control character (bytes 0x00 to 0x1f and 0x7f) written as "\n", "\r",
// "\t" or "\xHH" (lower-case hex digits); every other byte as it is.
std::string escapeLogText(std::string_view text);

// Appends escapeLogText(text) to out.
void appendEscapedLogText(std::string& out, std::string_view text);

}  // namespace hollin::log
