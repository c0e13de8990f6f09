/*
 * Cuts a fuzzer's bytes into values, lines and request heads, and provides the scratch folder and
 * file writing the targets share. FuzzInput consumes its view from the front, so the order of
 * calls decides which bytes each value gets. A request is built in two steps: splitHeadText fills
 * a HeadText, and makeRequest turns that into an s3::Request. The views handed out point into the
 * original bytes, which must outlive them.
 */
#include "input_helpers.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "http/request_target.h"
#include "util/strings.h"

namespace hollin::fuzz {

// An exhausted input yields 0 instead of failing, so short inputs still run.
uint8_t FuzzInput::byte() {
  if (text_.empty()) {
    return 0;
  }
  const auto value = static_cast<uint8_t>(text_.front());
  text_.remove_prefix(1);
  return value;
}

// Reads up to eight bytes, most significant first: 01 02 at the end of the input gives 258, and
// with a max of 99 that becomes 258 % 100 = 58.
uint64_t FuzzInput::number(uint64_t max) {
  uint64_t value = 0;
  for (int i = 0; i < 8 && !text_.empty(); ++i) {
    value = (value << 8) | byte();
  }
  // For UINT64_MAX, max + 1 would wrap to 0 and the modulo would divide by zero.
  return max == UINT64_MAX ? value : value % (max + 1);
}

// Without a newline the whole remainder is the line. A trailing '\r' stays, unlike in takeLine.
std::string_view FuzzInput::line() {
  const size_t end = text_.find('\n');
  std::string_view got = text_.substr(0, end);
  text_.remove_prefix(end == std::string_view::npos ? text_.size() : end + 1);
  return got;
}

std::string_view FuzzInput::rest() {
  std::string_view got = text_;
  text_ = {};
  return got;
}

std::vector<size_t> takePieces(FuzzInput& in, size_t count) {
  std::vector<size_t> pieces;
  for (size_t i = 0; i < count; ++i) {
    // Adding 1 keeps sizes within 1 to 256, so a loop reading by pieces always advances.
    pieces.push_back(size_t{in.byte()} + 1);
  }
  return pieces;
}

namespace {

// found is false when the text ended without a newline, which tells the caller this was the last
// line.
std::string_view takeLine(std::string_view& text, bool& found) {
  const size_t end = text.find('\n');
  found = end != std::string_view::npos;
  std::string_view line = text.substr(0, end);
  text.remove_prefix(found ? end + 1 : text.size());
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace

bool splitHeadText(std::string_view text, HeadText& head) {
  bool found = false;
  std::string_view first = takeLine(text, found);
  const size_t space = first.find(' ');
  if (space == std::string_view::npos) {
    return false;
  }
  head.method = std::string(first.substr(0, space));
  first.remove_prefix(space + 1);
  // With no " HTTP/" rfind gives npos and the rest is kept whole; "/a b HTTP/1.1" gives "/a b".
  head.target = std::string(first.substr(0, first.rfind(" HTTP/")));
  while (found) {
    std::string_view line = takeLine(text, found);
    if (line.empty()) {
      break;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    head.headers.emplace_back(std::string(line.substr(0, colon)),
                              std::string(util::trimSpace(line.substr(colon + 1))));
  }
  // What follows the blank line; empty when the head never ended with one.
  head.body = text;
  return true;
}

// Headers are appended, so the request should start fresh. On an unparsable target it is left
// untouched.
bool makeRequest(const HeadText& head, s3::Request& request) {
  auto target = http::parseRequestTarget(head.target);
  if (!target) {
    return false;
  }
  request.method = util::toUpper(head.method);  // as the network builds it
  request.target = head.target;
  request.rawPath = std::move(target->rawPath);
  request.path = std::move(target->path);
  request.rawQuery = std::move(target->rawQuery);
  request.query = std::move(target->query);
  for (const auto& [name, value] : head.headers) {
    request.headers.add(name, value);
  }
  request.host = std::string(request.headers.get("Host"));
  request.contentLength = static_cast<int64_t>(head.body.size());
  request.remoteAddress = "127.0.0.1:40000";
  return true;
}

namespace {

struct Scratch {
  std::string path;
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/hollin-fuzz-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path = pattern;
    // Commands that record client profiles write them here, never to the user's file.
    ::setenv("XDG_CONFIG_HOME", path.c_str(), 1);
  }
  ~Scratch() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

// Created on first use and removed at normal exit; abort() skips the destructor and leaves the
// folder behind.
const std::string& scratchFolder() {
  static Scratch scratch;
  return scratch.path;
}

void writeWholeFile(const std::string& path, std::string_view data) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!file) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

}  // namespace hollin::fuzz
