// Whole files as text, and small questions tests ask about files and text.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace hollin::testing {

// The file's bytes, or "" when it cannot be read.
std::string readText(const std::string& path);

// Replaces the file's bytes, creating its parent folders first.
void writeText(const std::string& path, const std::string& text);

// The permission bits (07777) of the file, or 0 when it does not exist.
mode_t modeOf(const std::string& path);

// How many times `piece` occurs in `text`, overlapping occurrences included.
size_t countOf(const std::string& text, const std::string& piece);

}  // namespace hollin::testing
