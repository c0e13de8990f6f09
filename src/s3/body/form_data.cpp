/*
 * Parses a multipart/form-data body in one forward pass over a fixed buffer. formDataBoundary()
 * takes the boundary from the Content-Type, and the constructor turns it into the delimiter that
 * both searches look for. nextPart() drains the current part, steps over the delimiter and parses
 * the headers; read() and readAll() then hand out content until they meet the next delimiter.
 * These share the unread window begin_ to end_, which fill() compacts and extends, and state_,
 * which makes read() return 0 outside a part's content.
 */
#include "s3/body/form_data.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/strings.h"

namespace hollin::s3 {
namespace {

// Large enough for any part's headers; a file part passes through it in pieces this size.
constexpr size_t kBufferBytes = 128 * 1024;
constexpr std::string_view kCrlf = "\r\n";
// Checked in formDataBoundary() only, not in the constructor. It keeps the delimiter at 74 bytes
// or less, far below the buffer size.
constexpr size_t kMaxBoundary = 70;

std::unexpected<Error> malformed(std::string message) { return fail(std::move(message), EINVAL); }

// Splits "a; b=c; d=\"e;f\"" at the semicolons outside quotes.
std::vector<std::string_view> splitParameters(std::string_view text) {
  // The pieces are views into text and live no longer than it does. There is at least one, even
  // for empty text, so callers may take front() unchecked.
  std::vector<std::string_view> pieces;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An escaped character inside quotes is skipped, so \" does not close the string and a
    // semicolon after it still belongs to the value.
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      pieces.push_back(util::trimSpace(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  pieces.push_back(util::trimSpace(text.substr(start)));
  return pieces;
}

// A parameter value: a quoted string (backslash escapes removed) or a bare token.
std::string parameterValue(std::string_view value) {
  value = util::trimSpace(value);
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') {
    return std::string(value);
  }
  std::string out;
  for (size_t i = 1; i + 1 < value.size(); ++i) {
    // A backslash directly before the closing quote escapes nothing and is kept. "a\"b" gives a"b,
    // while "a\" gives a\.
    if (value[i] == '\\' && i + 2 < value.size()) {
      ++i;
    }
    out += value[i];
  }
  return out;
}

}  // namespace

std::optional<std::string> formDataBoundary(std::string_view contentType) {
  const std::vector<std::string_view> pieces = splitParameters(contentType);
  if (!util::equalsIgnoreCase(pieces.front(), "multipart/form-data")) {
    return std::nullopt;
  }
  for (size_t i = 1; i < pieces.size(); ++i) {
    const size_t equals = pieces[i].find('=');
    if (equals == std::string_view::npos ||
        !util::equalsIgnoreCase(util::trimSpace(pieces[i].substr(0, equals)), "boundary")) {
      continue;
    }
    std::string boundary = parameterValue(pieces[i].substr(equals + 1));
    // The first boundary parameter decides: when it is unusable, later ones are not tried.
    if (boundary.empty() || boundary.size() > kMaxBoundary) {
      return std::nullopt;
    }
    return boundary;
  }
  return std::nullopt;
}

FormDataReader::FormDataReader(util::Reader& source, std::string_view boundary)
    : source_(&source), delimiter_("\r\n--" + std::string(boundary)), buffer_(kBufferBytes) {
  // The first delimiter may open the body without a line end before it.
  std::memcpy(buffer_.data(), kCrlf.data(), kCrlf.size());
  // The two seeded bytes count as unread, so with boundary abc a body opening with "--abc" matches
  // the whole seven-byte delimiter.
  end_ = kCrlf.size();
}

// Moves the unread bytes to the front of the buffer, so views taken before a call are stale and
// callers rebuild theirs on each turn of the loop.
Result<bool> FormDataReader::fill() {
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // False also means a full buffer, which a caller can tell by end_ == buffer_.size() because
  // begin_ is 0 here.
  if (sourceEnded_ || end_ == buffer_.size()) {
    return false;
  }
  auto got = source_->read(std::span<char>(buffer_.data() + end_, buffer_.size() - end_));
  if (!got) {
    return std::unexpected(got.error());
  }
  if (*got == 0) {
    sourceEnded_ = true;
    return false;
  }
  end_ += *got;
  return true;
}

Result<bool> FormDataReader::afterDelimiter() {
  while (true) {
    std::string_view rest(buffer_.data() + begin_, end_ - begin_);
    size_t pad = 0;
    while (pad < rest.size() && (rest[pad] == ' ' || rest[pad] == '\t')) {
      ++pad;
    }
    // Whatever follows the closing "--" is neither checked nor read from the source.
    if (rest.starts_with("--")) {
      state_ = State::Finished;
      return false;
    }
    // Judges only once two bytes behind the blanks are there, since a line end may be split across
    // reads: two blanks and "\r" are 3 bytes, 4 are needed, so more is read.
    if (rest.size() >= pad + 2) {
      if (rest.substr(pad, 2) != kCrlf) {
        return malformed("a multipart delimiter is not followed by a line end");
      }
      begin_ += pad + 2;
      return true;
    }
    auto more = fill();
    if (!more) {
      return std::unexpected(more.error());
    }
    if (!*more) {
      return malformed("the multipart body ends after a delimiter");
    }
  }
}

Result<FormPart> FormDataReader::readHeaders() {
  constexpr std::string_view kBlankLine = "\r\n\r\n";
  size_t headersEnd = std::string_view::npos;
  while (true) {
    std::string_view rest(buffer_.data() + begin_, end_ - begin_);
    // A line end straight away means a part without headers, which the search for a blank line
    // would miss. It is refused below for want of a name.
    if (rest.starts_with(kCrlf)) {
      headersEnd = 0;
      break;
    }
    headersEnd = rest.find(kBlankLine);
    if (headersEnd != std::string_view::npos) {
      // Keeps the last header's line end in the block. For "A: b\r\n\r\nX" the match is at 4, the
      // block is 6 bytes long and begin_ moves on by 8, to X.
      headersEnd += kCrlf.size();
      break;
    }
    auto more = fill();
    if (!more) {
      return std::unexpected(more.error());
    }
    if (!*more) {
      return malformed(end_ == buffer_.size() ? "the headers of a multipart part are too long"
                                              : "the multipart body ends inside part headers");
    }
  }
  // The block stays valid while it is parsed, because advancing begin_ moves no bytes and fill()
  // is not called again here.
  const std::string_view block(buffer_.data() + begin_, headersEnd);
  begin_ += headersEnd + kCrlf.size();
  FormPart part;
  bool sawDisposition = false;
  for (std::string_view line : util::split(block, kCrlf)) {
    if (line.empty()) {
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return malformed("a multipart part header has no colon");
    }
    const std::string_view name = util::trimSpace(line.substr(0, colon));
    const std::string_view value = util::trimSpace(line.substr(colon + 1));
    if (util::equalsIgnoreCase(name, "content-type")) {
      part.contentType = std::string(value);
      continue;
    }
    if (!util::equalsIgnoreCase(name, "content-disposition")) {
      continue;
    }
    const std::vector<std::string_view> pieces = splitParameters(value);
    if (!util::equalsIgnoreCase(pieces.front(), "form-data")) {
      return malformed("a multipart part is not form-data");
    }
    sawDisposition = true;
    for (size_t i = 1; i < pieces.size(); ++i) {
      const size_t equals = pieces[i].find('=');
      if (equals == std::string_view::npos) {
        continue;
      }
      const std::string key = util::toLower(util::trimSpace(pieces[i].substr(0, equals)));
      // Keys must match exactly, so a parameter such as filename* is ignored. When a key is
      // repeated, the last value wins.
      if (key == "name") {
        part.name = parameterValue(pieces[i].substr(equals + 1));
      } else if (key == "filename") {
        part.filename = parameterValue(pieces[i].substr(equals + 1));
      }
    }
  }
  if (!sawDisposition || part.name.empty()) {
    return malformed("a multipart part has no form-data name");
  }
  state_ = State::Content;
  return part;
}

Result<std::optional<FormPart>> FormDataReader::nextPart() {
  // Only read() finds the delimiter that ends a part, so unread content has to go through it
  // before the next headers can be reached.
  if (state_ == State::Content) {
    char scratch[4096];
    while (true) {
      auto got = read(scratch);
      if (!got) {
        return std::unexpected(got.error());
      }
      if (*got == 0) {
        break;
      }
    }
  }
  if (state_ == State::Finished) {
    return std::nullopt;
  }
  if (state_ == State::Preamble) {
    while (true) {
      std::string_view rest(buffer_.data() + begin_, end_ - begin_);
      const size_t at = rest.find(delimiter_);
      if (at != std::string_view::npos) {
        begin_ += at + delimiter_.size();
        break;
      }
      if (rest.size() >= delimiter_.size()) {
        // Drops preamble bytes that cannot begin a delimiter but keeps the last delimiter_.size()
        // - 1, which may be the front of one split across reads.
        begin_ += rest.size() - (delimiter_.size() - 1);
      }
      auto more = fill();
      if (!more) {
        return std::unexpected(more.error());
      }
      if (!*more) {
        return malformed("the body holds no multipart delimiter");
      }
    }
  }
  // Here begin_ is just behind a delimiter, consumed either by the search above or by read() at
  // the end of the previous part.
  auto follows = afterDelimiter();
  if (!follows) {
    return std::unexpected(follows.error());
  }
  if (!*follows) {
    return std::nullopt;
  }
  auto part = readHeaders();
  if (!part) {
    return std::unexpected(part.error());
  }
  return std::move(*part);
}

Result<size_t> FormDataReader::read(std::span<char> buf) {
  // An empty buf also gives 0, so that result marks the end of a part only when buf has room.
  if (state_ != State::Content || buf.empty()) {
    return 0;
  }
  while (true) {
    const std::string_view rest(buffer_.data() + begin_, end_ - begin_);
    const size_t at = rest.find(delimiter_);
    size_t available = 0;
    // Content in front of a delimiter is handed out first, so the delimiter is consumed by a later
    // call that finds it at 0. The line end before the dashes belongs to it and never reaches the
    // caller.
    if (at == 0) {
      begin_ += delimiter_.size();
      state_ = State::PartEnded;
      return 0;
    }
    if (at != std::string_view::npos) {
      available = at;
    } else if (rest.size() >= delimiter_.size()) {
      // The tail may be the start of a delimiter split across reads.
      available = rest.size() - (delimiter_.size() - 1);
    }
    // With a 7-byte delimiter and 10 unread bytes without a match, 4 are handed out and 6 held
    // back.
    if (available > 0) {
      const size_t n = std::min(available, buf.size());
      std::memcpy(buf.data(), rest.data(), n);
      begin_ += n;
      return n;
    }
    auto more = fill();
    if (!more) {
      return std::unexpected(more.error());
    }
    // Fewer unread bytes than a delimiter are left here, so for a boundary within the limit the
    // buffer has room and false means the source has ended.
    if (!*more) {
      return malformed("the multipart body ends inside a part");
    }
  }
}

Result<std::string> FormDataReader::readAll(size_t limit) {
  std::string text;
  char chunk[4096];
  while (true) {
    auto got = read(chunk);
    if (!got) {
      return std::unexpected(got.error());
    }
    if (*got == 0) {
      return text;
    }
    // Exactly limit bytes are allowed. On failure the part is still open, so nextPart() can skip
    // the rest of it.
    if (text.size() + *got > limit) {
      return fail("a form field is too long", E2BIG);
    }
    text.append(chunk, *got);
  }
}

}  // namespace hollin::s3
