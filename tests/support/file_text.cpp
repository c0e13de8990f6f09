/*
 * Reads and writes whole files for tests and answers small questions about them, with an empty or
 * zero result for a file that cannot be reached.
 */
#include "support/file_text.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace hollin::testing {

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const std::string& path, const std::string& text) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

size_t countOf(const std::string& text, const std::string& piece) {
  size_t count = 0;
  // Stepping by one character, not by the piece's length, finds overlaps: "aa" occurs twice in
  // "aaa".
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace hollin::testing
