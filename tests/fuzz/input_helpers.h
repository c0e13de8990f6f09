// Helpers shared by the fuzz targets: a cursor over the fuzzer's bytes, a reader that hands a
// body out in pieces of varying size, requests made from the text of an HTTP request head,
// and a scratch folder that lives as long as the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "s3/http_types.h"
#include "support/string_reader.h"
#include "util/reader.h"

namespace hollin::fuzz {

// Takes bytes from the front of the fuzzer's input; every read past the end gives zeros.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : text_(reinterpret_cast<const char*>(data), size) {}

  uint8_t byte();
  uint64_t number(uint64_t max);  // 0..max from up to eight bytes
  // Up to the next '\n' (not included); the rest when there is none.
  std::string_view line();
  std::string_view rest();
  bool empty() const { return text_.empty(); }

 private:
  std::string_view text_;
};

// The reader that hands a body out in pieces of cycling size.
using testing::PieceReader;

// Piece sizes from up to `count` bytes of input (1..256 each).
std::vector<size_t> takePieces(FuzzInput& in, size_t count);

// "METHOD target HTTP/1.1" line, header lines "Name: value" up to an empty line, then the
// body; line ends may be "\r\n" or "\n". Returns false when there is no request line.
struct HeadText {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;
};
bool splitHeadText(std::string_view text, HeadText& head);

// A request as the server builds it from a parsed head; false when the target does not parse.
bool makeRequest(const HeadText& head, s3::Request& request);

// A fresh folder under $TMPDIR (or /tmp), removed with its contents when the process ends.
const std::string& scratchFolder();

// Writes `data` to `path` whole; aborts on failure, since the harness itself is then broken.
void writeWholeFile(const std::string& path, std::string_view data);

}  // namespace hollin::fuzz
