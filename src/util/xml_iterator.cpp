/*
 * Scans XML byte by byte and hands each closing element's parent name, own name and text to a
 * callback. parseXmlFromInputStream fills a buffer from a Reader, passes it to one XmlIterator and
 * repeats, so tag state, level and the unfinished token survive from block to block. The views
 * given to the callback point into the iterator's own strings and must not be kept after it
 * returns.
 */
#include "util/xml_iterator.h"

#include <utility>

#include "util/format.h"
#include "util/strings.h"

namespace hollin::util {
namespace {

// A '>' inside element text raises the level without naming the depth, so depths above the
// names stored read as empty instead of running past the list.
std::string_view nameAt(const std::vector<std::string>& tags, int64_t depth) {
  if (depth < 0 || static_cast<uint64_t>(depth) >= tags.size()) {
    return {};
  }
  return tags[static_cast<size_t>(depth)];
}

bool isMatching(const std::vector<std::string>& matchingTags, std::string_view name) {
  if (matchingTags.empty()) {
    return true;
  }
  for (const std::string& prefix : matchingTags) {
    if (name.starts_with(prefix)) {
      return true;
    }
  }
  return false;
}

}  // namespace

Status XmlIterator::Iterate(std::span<const char> chunk, const XmlTagCallback& onTagMatched) {
  for (char c : chunk) {
    if (c == '<') {
      // The token still holds the text of the element whose closing tag this may be.
      shouldInc = true;
      inTag = true;
      inValue = false;
    } else if (c == '>') {
      if (shouldInc) {
        if (!inValue) {
          auto depth = static_cast<size_t>(level);
          if (tags.size() <= depth) {
            tags.resize(depth + 1);
          }
          // Layout between tags gathers in the same token: in "</b>\n<c>" it reads "\nc" by the
          // time '>' arrives, so the name must be trimmed. Names of closed elements stay in the
          // list until this overwrites them.
          tags[depth] = std::string(trimSpace(token));
        }
        ++level;
      } else if (level > 0) {
        --level;
      }
      inTag = false;
      inValue = true;
      token.clear();
    } else if (c == '/' && inTag) {
      if (level > 0) {
        std::string_view name = nameAt(tags, level - 1);
        if (isMatching(matchingTags, name)) {
          if (Status reported = onTagMatched(nameAt(tags, level - 2), name, token); !reported) {
            return reported;
          }
        }
      }
      token.clear();
      shouldInc = false;
    } else if (inTag || inValue) {
      if (token.size() >= kMaxXmlToken) {
        return fail("Individual XML Tag/Value too long (exceeds 1MB)");
      }
      // With inTag and inValue both off, a '/' in an attribute value is not taken for a closing
      // tag.
      if (inTag && c == ' ') {
        // Attributes up to '>' are skipped.
        inTag = false;
      } else {
        token.push_back(c);
      }
    }
  }
  return {};
}

XmlParseResult parseXmlFromInputStream(Reader& body, int64_t bodySize, std::span<char> buffer,
                                       std::vector<std::string> matchingTags,
                                       const XmlTagCallback& onTagMatched) {
  XmlIterator iterator;
  iterator.matchingTags = std::move(matchingTags);
  iterator.inTag = false;
  iterator.inValue = false;
  iterator.shouldInc = true;
  iterator.level = 0;

  XmlParseResult result;
  while (true) {
    size_t gathered = 0;
    while (gathered < buffer.size() &&
           result.bytesRead + static_cast<int64_t>(gathered) < bodySize) {
      // The whole free buffer is offered, so with a bodySize of 10 and a buffer of 4, three full
      // reads give 12 bytes.
      Result<size_t> got = body.read(buffer.subspan(gathered));
      if (!got) {
        result.status = fail(formatText("read error: %v", got.error()));
        return result;
      }
      if (*got == 0) {
        break;
      }
      gathered += *got;
    }
    if (gathered == 0) {
      return result;
    }
    if (Status scanned = iterator.Iterate(buffer.first(gathered), onTagMatched); !scanned) {
      result.status = std::move(scanned);
      return result;
    }
    // Only blocks scanned without error are counted.
    result.bytesRead += static_cast<int64_t>(gathered);
  }
}

}  // namespace hollin::util
