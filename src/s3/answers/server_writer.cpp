#include "s3/answers/server_writer.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "s3/larder.h"

namespace hollin::s3 {
namespace {

constexpr std::string_view kEndOfStream = "EOF: the answer has already been sent";
// Answers up to this size are copied out of the pooled buffer before they are sent.
constexpr size_t kSmallAnswer = 64 * 1024;

// Length of the valid UTF-8 sequence starting at text[i], or 0 when the byte there does not
// start one (overlong forms, surrogates and values above U+10FFFF are invalid).
size_t utf8SequenceLength(std::string_view text, size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) {
    return 1;
  }
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // After E0 a second byte below A0 would encode a value that fits in two bytes; after ED one
    // above 9F would be a surrogate (ED A0 80 is U+D800).
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // F0 90 80 80 is U+10000, the first value that needs four bytes; F4 8F BF BF is U+10FFFF, the
    // last one allowed.
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (i + length > text.size()) {
    return 0;
  }
  // Only the second byte has a narrowed range; the others are plain continuation bytes.
  const auto second = static_cast<unsigned char>(text[i + 1]);
  if (second < low || second > high) {
    return 0;
  }
  for (size_t k = 2; k < length; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
      return 0;
    }
  }
  return length;
}

}  // namespace

ServerWriter::ServerWriter(ResponseWriter& inner, std::optional<util::PooledBuffer> buffer)
    : inner_(&inner), buffer_(std::move(buffer)) {
  // A buffer without bytes is dropped; bufferSize() is then 0 and the first non-empty append goes
  // straight to overflow_.
  if (buffer_ && buffer_->size() == 0) {
    buffer_.reset();
  }
}

ServerWriter::ServerWriter(ResponseWriter& inner, util::BufferPool& pool)
    : inner_(&inner), pool_(&pool) {}

HeaderMap& ServerWriter::headers() { return inner_->headers(); }

void ServerWriter::writeHeader(int status) {
  if (statusCode_ == 0) {
    statusCode_ = status;
  }
}

char* ServerWriter::bufferData() { return buffer_ ? buffer_->data() : nullptr; }

size_t ServerWriter::bufferSize() const { return buffer_ ? buffer_->size() : 0; }

void ServerWriter::append(std::span<const char> data) {
  if (data.empty()) {
    return;
  }
  if (pool_ != nullptr && !buffer_ && overflow_.empty()) {
    buffer_ = pool_->borrow();
  }
  // The pooled buffer serves the common case; a larger answer moves to the growable buffer once, so
  // the body stays one piece and no byte is ever dropped.
  if (overflow_.empty() && pos_ + data.size() <= bufferSize()) {
    std::memcpy(bufferData() + pos_, data.data(), data.size());
    pos_ += data.size();
    return;
  }
  if (overflow_.empty() && pos_ > 0) {
    overflow_.reserve(std::max(2 * bufferSize(), pos_ + data.size()));
    overflow_.insert(overflow_.end(), bufferData(), bufferData() + pos_);
  }
  overflow_.insert(overflow_.end(), data.begin(), data.end());
  pos_ += data.size();
}

std::span<const char> ServerWriter::body() {
  if (!overflow_.empty()) {
    return {overflow_.data(), pos_};
  }
  return {bufferData(), pos_};
}

Result<size_t> ServerWriter::write(std::span<const char> data) {
  if (flushed_) {
    return fail(std::string(kEndOfStream));
  }
  append(data);
  return data.size();
}

void ServerWriter::writeXmlString(std::string_view text) {
  if (flushed_) {
    return;
  }
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  size_t runStart = 0;
  size_t i = 0;
  auto flushRun = [&] { append(std::span<const char>(text.data() + runStart, i - runStart)); };
  char reference[16];
  while (i < text.size()) {
    std::string_view escaped;
    size_t length = 1;
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '<':
        escaped = "&lt;";
        break;
      case '>':
        escaped = "&gt;";
        break;
      case '&':
        escaped = "&amp;";
        break;
      default:
        length = utf8SequenceLength(text, i);
        if (length == 0) {
          escaped = kReplacement;
          length = 1;
        } else if ((c < 0x20 && c != '\t' && c != '\n') ||
                   (length == 3 && c == 0xEF && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
                    static_cast<unsigned char>(text[i + 2]) >= 0xBE)) {
          // Characters XML 1.0 cannot carry as they are (control characters, U+FFFE and
          // U+FFFF), and a carriage return, which parsers would read as a line feed, go as
          // character references, as S3 writes them.
          const unsigned point = length == 1 ? c : 0xFFFEu + (text[i + 2] & 1);
          const int size = std::snprintf(reference, sizeof reference, "&#x%x;", point);
          escaped = std::string_view(reference, static_cast<size_t>(size));
        }
        break;
    }
    if (escaped.empty()) {
      i += length;
      continue;
    }
    flushRun();
    append(std::span<const char>(escaped.data(), escaped.size()));
    i += length;
    runStart = i;
  }
  flushRun();
}

void ServerWriter::writeInteger(int64_t value) {
  if (flushed_) {
    return;
  }
  // The longest int64_t takes 20 characters with its sign, so the conversion cannot run out of
  // room.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof(digits), value);
  append(std::span<const char>(digits, static_cast<size_t>(result.ptr - digits)));
}

void ServerWriter::flush() {
  if (!flushed_) {
    flushed_ = true;
    HeaderMap& headers = inner_->headers();
    if (!headers.contains("Content-Length")) {
      headers.set("Content-Length", std::to_string(pos_));
    }
    if (statusCode_ == 0) {
      statusCode_ = 200;
    }
    const std::span<const char> answer = body();
    for (const auto& hook : onFlush_) {
      if (hook) {
        hook(answer);
      }
    }
    inner_->writeHeader(statusCode_);
    // A small answer leaves from a copy of its own and the pooled buffer goes back first: a
    // client that does not read its answer then holds only the answer's bytes.
    std::string small;
    std::span<const char> sent = answer;
    if (!spilled() && buffer_ && answer.size() <= kSmallAnswer) {
      small.assign(answer.data(), answer.size());
      sent = std::span<const char>(small.data(), small.size());
      releaseBuffer();
    }
    // One write even for an empty body: the in-process client's header callback waits for it.
    // A failed write is the connection's end, which the network layer sees for itself.
    (void)inner_->write(sent);
  }
  pos_ = 0;
  overflow_.clear();
  overflow_.shrink_to_fit();
}

void ServerWriter::markFlushed() {
  flushed_ = true;
  pos_ = 0;
  overflow_.clear();
  overflow_.shrink_to_fit();
  // Nothing is buffered any more: the answer (a file, a relayed body) goes straight to the
  // inner writer, however long its client takes to read it.
  releaseBuffer();
}

Result<int64_t> ServerWriter::sendFile(int fd, int64_t offset, int64_t length) {
  if (flushed_) {
    return fail(std::string(kEndOfStream));
  }
  // Discards whatever was buffered. Content-Length is not filled in on this path, so the headers
  // must be complete before the call.
  markFlushed();
  if (statusCode_ == 0) {
    statusCode_ = 200;
  }
  inner_->writeHeader(statusCode_);
  return inner_->sendFile(fd, offset, length);
}

void ServerWriter::releaseBuffer() {
  buffer_.reset();
  pool_ = nullptr;
}

std::unique_ptr<ServerWriter> openServerWriter(Larder& larder, ResponseWriter& inner) {
  return std::make_unique<ServerWriter>(inner, larder.bufferPool);
}

void finishServerWriter(Larder& larder, ServerWriter* writer) {
  (void)larder;  // the buffer knows its pool
  if (writer == nullptr) {
    return;
  }
  writer->flush();
  writer->releaseBuffer();
}

}  // namespace hollin::s3
