// The live progress display of uploads and copies: fixed-width lines in reverse video, the bar
// being the reversed part, redrawn in place with a cursor-up escape. Pure text builders;
// safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hollin::client {

// Visible characters between the two "|" of a line.
inline constexpr size_t kProgressWidth = 77;

// One line: "|", reverse video on, the label centred in the field, reverse video off after
// the first barLength characters, "|", line feed. The label is cut to the field and the bar
// clamped to it, both counted in bytes.
std::string formatProgressLine(std::string_view label, int64_t barLength);

// The label of one object's line: the last part of its path, a blank, and
// "position / size" (position alone when size is below 0), the name shortened with "..." so
// the label fits the field.
std::string formatObjectLabel(std::string_view path, int64_t position, int64_t size);

// done * width / total, clamped to the field (0 when total is not above 0).
int64_t progressBar(int64_t done, int64_t total);

// The whole display of one upload, redrawn in place: ESC "[2F", the "done / 1" line and the
// object's line.
std::string drawUploadProgress(bool done, std::string_view path, int64_t position, int64_t size);

}  // namespace hollin::client
