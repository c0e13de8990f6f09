/*
 * Buffers a whole answer and sends it in one piece. Writes collect in a pooled buffer, or in
 * Overflow once they no longer fit, while WriteHeader only records a status; Flush then completes
 * the headers, runs the hooks and passes status and body to the inner writer. SendFile is the
 * other way out and bypasses the buffer. Both set flushed, after which later writes are refused or
 * ignored, so finishServerWriter can flush without sending twice.
 */
#include "s3/server_writer.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

#include "s3/larder.h"

namespace hollin::s3 {
namespace {

constexpr std::string_view kEndOfStream = "EOF: the answer has already been sent";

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
    // After E0, a second byte below A0 would be an overlong form; after ED, one from A0 up would
    // encode a surrogate.
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // F0 80 to F0 8F would be overlong, and F4 90 would already start at U+110000.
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
    : Inner(&inner), Buffer(std::move(buffer)) {
  if (Buffer && Buffer->size() == 0) {
    Buffer.reset();
  }
}

HeaderMap& ServerWriter::Header() { return Inner->Header(); }

void ServerWriter::WriteHeader(int status) {
  if (StatusCode == 0) {
    StatusCode = status;
  }
}

char* ServerWriter::bufferData() { return Buffer ? Buffer->data() : nullptr; }

size_t ServerWriter::bufferSize() const { return Buffer ? Buffer->size() : 0; }

void ServerWriter::append(std::span<const char> data) {
  if (data.empty()) {
    return;
  }
  // The pooled buffer serves the common case; a larger answer moves to Overflow once, so the
  // body stays one piece and no byte is ever dropped.
  if (Overflow.empty() && Pos + data.size() <= bufferSize()) {
    std::memcpy(bufferData() + Pos, data.data(), data.size());
    Pos += data.size();
    return;
  }
  if (Overflow.empty() && Pos > 0) {
    // With a 100 byte buffer holding 80 bytes, adding 50 reserves 200 and copies the 80 across
    // first, which keeps the order. From then on Overflow is not empty and takes each append until
    // it is cleared.
    Overflow.reserve(std::max(2 * bufferSize(), Pos + data.size()));
    Overflow.insert(Overflow.end(), bufferData(), bufferData() + Pos);
  }
  Overflow.insert(Overflow.end(), data.begin(), data.end());
  Pos += data.size();
}

std::span<const char> ServerWriter::Body() {
  if (!Overflow.empty()) {
    return {Overflow.data(), Pos};
  }
  return {bufferData(), Pos};
}

Result<size_t> ServerWriter::Write(std::span<const char> data) {
  if (flushed) {
    return fail(std::string(kEndOfStream));
  }
  append(data);
  return data.size();
}

void ServerWriter::WriteXmlString(std::string_view text) {
  if (flushed) {
    return;
  }
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  // Bytes that need no change are gathered into a run and appended together. For "a<b" the run "a"
  // is appended at the '<', then "&lt;", and the last flushRun adds "b".
  size_t runStart = 0;
  size_t i = 0;
  auto flushRun = [&] { append(std::span<const char>(text.data() + runStart, i - runStart)); };
  while (i < text.size()) {
    std::string_view escaped;
    size_t length = 1;
    switch (text[i]) {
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
          // Only the offending byte is replaced and scanning resumes at the next one, so a broken
          // sequence does not swallow the text after it.
          escaped = kReplacement;
          length = 1;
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

void ServerWriter::WriteInteger(int64_t value) {
  if (flushed) {
    return;
  }
  // The longest value, the lowest int64_t, takes 20 characters. to_chars adds no terminating zero,
  // so the length comes from result.ptr.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof(digits), value);
  append(std::span<const char>(digits, static_cast<size_t>(result.ptr - digits)));
}

void ServerWriter::Flush() {
  if (!flushed) {
    // Set before the hooks run, so a hook that writes to this writer is refused and the body stays
    // as long as Content-Length says.
    flushed = true;
    HeaderMap& headers = Inner->Header();
    // A length set earlier is kept, as a HEAD answer needs when it states the size of a body it
    // does not carry.
    if (!headers.contains("Content-Length")) {
      headers.set("Content-Length", std::to_string(Pos));
    }
    if (StatusCode == 0) {
      StatusCode = 200;
    }
    const std::span<const char> body = Body();
    for (const auto& hook : OnFlushList) {
      if (hook) {
        hook(body);
      }
    }
    Inner->WriteHeader(StatusCode);
    // One write even for an empty body: the in-process client's header callback waits for it.
    if (auto wrote = Inner->Write(body); wrote) {
      Error = {};
    } else {
      Error = std::unexpected(wrote.error());
    }
    if (OnPostFlush) {
      OnPostFlush();
    }
  }
  Pos = 0;
  Overflow.clear();
  Overflow.shrink_to_fit();
}

void ServerWriter::MarkFlushed() {
  flushed = true;
  Pos = 0;
  Overflow.clear();
  Overflow.shrink_to_fit();
}

Result<int64_t> ServerWriter::SendFile(int fd, int64_t offset, int64_t length) {
  if (flushed) {
    return fail(std::string(kEndOfStream));
  }
  // Drops anything buffered and keeps a later Flush from sending again, even when sending the file
  // fails. The flush hooks and the automatic Content-Length do not apply on this path, so a length
  // header has to be set before the call.
  MarkFlushed();
  if (StatusCode == 0) {
    StatusCode = 200;
  }
  Inner->WriteHeader(StatusCode);
  return Inner->SendFile(fd, offset, length);
}

void ServerWriter::ReleaseBuffer() { Buffer.reset(); }

std::unique_ptr<ServerWriter> openServerWriter(Larder& larder, ResponseWriter& inner) {
  return std::make_unique<ServerWriter>(inner, larder.bufferPool.borrow());
}

void finishServerWriter(Larder& larder, ServerWriter* writer) {
  (void)larder;  // the buffer knows its pool
  if (writer == nullptr) {
    return;
  }
  // Flush comes first because the body may still lie in the pooled buffer that ReleaseBuffer gives
  // up.
  writer->Flush();
  writer->ReleaseBuffer();
}

}  // namespace hollin::s3
