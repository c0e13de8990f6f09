/*
 * Checks the wrappers around a body reader: one that stops at a byte limit, one that shows passing
 * bytes to a callback, and a guard that puts a request's body pointer back. TextReader is the
 * source underneath and either serves a fixed text or fails, while drain pulls a wrapper to its
 * end through a buffer of a chosen size. A read of 0 bytes means the end throughout.
 */
#include "s3/body/stream_adapters.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hollin::s3 {
namespace {

class TextReader final : public util::Reader {
 public:
  explicit TextReader(std::string text, bool fail = false) : text_(std::move(text)), fail_(fail) {}
  Result<size_t> read(std::span<char> buf) override {
    if (fail_) {
      return hollin::fail("disk gone");
    }
    // Once pos_ reaches the end of the text n is 0, which is how a reader reports the end.
    size_t n = std::min(buf.size(), text_.size() - pos_);
    std::memcpy(buf.data(), text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  bool fail_;
  size_t pos_ = 0;
};

// Everything until the end or an error; bounded.
std::string drain(util::Reader& reader, size_t bufSize) {
  std::string out;
  std::vector<char> buf(bufSize);
  // An error ends the loop too, so the result holds the bytes before it. The bound is ample: 25
  // bytes through a 1-byte buffer take 26 reads.
  for (int i = 0; i < 1000; ++i) {
    auto got = reader.read(buf);
    if (!got || *got == 0) {
      break;
    }
    out.append(buf.data(), *got);
  }
  return out;
}

TEST(LimitedInputStreamTest, StopsAtTheLimit) {
  const std::string text(25, 'x');
  struct Row {
    const char* name;
    int64_t limit;
    size_t want;
  };
  for (const auto& row : {Row{"limit 10", 10, 10}, Row{"no limit", -1, 25}, Row{"limit 0", 0, 0},
                          Row{"limit beyond", 100, 25}}) {
    SCOPED_TRACE(row.name);
    // With a limit of 10 and a 4-byte buffer, the limit falls inside the third buffer, after 4 + 4
    // bytes.
    for (size_t bufSize : {size_t{1}, size_t{4}, size_t{64}}) {
      TextReader inner(text);
      LimitedInputStream limited(&inner, row.limit);
      EXPECT_EQ(drain(limited, bufSize).size(), row.want);
      EXPECT_EQ(limited.bytesRead(), static_cast<int64_t>(row.want));
    }
  }
}

TEST(LimitedInputStreamTest, WithoutInnerReportsTheEnd) {
  LimitedInputStream limited;
  std::vector<char> buf(4);
  auto got = limited.read(buf);
  EXPECT_TRUE(got && *got == 0);
}

TEST(LimitedInputStreamTest, KeepsTheInnerError) {
  TextReader inner("", true);
  LimitedInputStream limited(&inner, 10);
  std::vector<char> buf(4);
  auto got = limited.read(buf);
  EXPECT_FALSE(got.has_value());
  if (!limited.error()) {
    ADD_FAILURE() << "error not kept";
  } else {
    EXPECT_EQ(limited.error()->message, "disk gone");
  }
}

TEST(ObservingReaderTest, ShowsEachRunOfBytes) {
  TextReader inner("hello world");
  std::vector<std::string> seen;
  ObservingReader observed(
      inner, [&](std::span<const char> bytes) { seen.emplace_back(bytes.data(), bytes.size()); });
  EXPECT_EQ(drain(observed, 4), "hello world");
  // The 11 bytes come as 4 + 4 + 3, and the closing read of 0 bytes is not shown.
  EXPECT_EQ(seen, (std::vector<std::string>{"hell", "o wo", "rld"}));
  TextReader failing("", true);
  ObservingReader observedFailure(failing, [&](std::span<const char>) { ADD_FAILURE(); });
  std::vector<char> buf(4);
  EXPECT_FALSE(observedFailure.read(buf).has_value());
}

// A wrapper put in front of a request's body for a while leaves the request its own reader.
TEST(RestoreBodyTest, GivesTheRequestItsBodyBack) {
  TextReader own("a");
  TextReader wrapper("b");
  Request request;
  request.body = &own;
  {
    // The guard acts when this block ends, so it has to be made before the body is swapped.
    const RestoreBody restore(request);
    request.body = &wrapper;
  }
  EXPECT_EQ(request.body, &own);
}

}  // namespace
}  // namespace hollin::s3
