// A byte-level scanner for the flat, attribute-free XML documents of S3 request and answer
// bodies: reports each element's raw text as soon as its closing tag starts, without building a
// tree. One iterator per document, used by one task.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/reader.h"

namespace hollin::util {

// Receives the parent element's name (empty at the top), the element's name and its text
// exactly as collected (not trimmed, entities not decoded). An error stops the scan.
using XmlTagCallback =
    std::function<Status(std::string_view parent, std::string_view name, std::string_view text)>;

// The longest tag name or text a document may hold.
inline constexpr size_t kMaxXmlToken = 1048576;

struct XmlIterator {
  bool inTag = false;
  bool inValue = false;
  bool shouldInc = true;
  int64_t level = 0;
  // Prefixes of the element names to report; empty reports every element.
  std::vector<std::string> matchingTags;
  // Open element names by depth: entry d is the name at depth d.
  std::vector<std::string> tags;
  std::string token;

  // Scans one chunk; the state carries over, so a document may be split anywhere.
  // Fails with "Individual XML Tag/Value too long (exceeds 1MB)" when a tag name or text
  // would pass kMaxXmlToken bytes, or with the callback's error as it is.
  Status Iterate(std::span<const char> chunk, const XmlTagCallback& onTagMatched);
};

struct XmlParseResult {
  int64_t bytesRead = 0;
  Status status;
};

// Reads up to bodySize bytes of body (a read may bring more when the reader has more) through
// buffer and scans them. A bodySize of 0 or below reads nothing. Returns the bytes read and
// the first error: "read error: <reader's error>", the scanner's, or the callback's.
// Requires: buffer is not empty.
XmlParseResult parseXmlFromInputStream(Reader& body, int64_t bodySize, std::span<char> buffer,
                                       std::vector<std::string> matchingTags,
                                       const XmlTagCallback& onTagMatched);

}  // namespace hollin::util
