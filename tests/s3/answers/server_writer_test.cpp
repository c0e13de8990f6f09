/*
 * Pins the writer that collects an answer and hands it to an inner writer in one go. Writes gather
 * in a pooled buffer and spill over when it is full; a flush runs the hooks, then sends status,
 * length and body once, and later writes are refused. A file skips the buffer and goes straight to
 * the inner writer. finishServerWriter flushes what is left and gives the buffer back to the
 * larder's pool, so the tests look at the inner writer after it or after a flush.
 */
#include "s3/answers/server_writer.h"

#include <climits>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "s3/larder.h"
#include "support/recording_response_writer.h"
#include "support/temp_dir.h"

namespace hollin::s3 {
namespace {

using testing::RecordingResponseWriter;

// Gives a view, not a copy, so the text has to live through the call it is passed to.
std::span<const char> bytes(std::string_view text) { return {text.data(), text.size()}; }

// The order of the members matters: writer is built from the two above it and, as members are
// destroyed in reverse, goes away before them.
class ServerWriterTest : public ::testing::Test {
 protected:
  std::unique_ptr<Larder> larder = initLarderObject("");
  RecordingResponseWriter inner;
  std::unique_ptr<ServerWriter> writer = openServerWriter(*larder, inner);
};

TEST_F(ServerWriterTest, FlushSendsStatusLengthAndBodyOnce) {
  (void)writer->write(bytes("hello "));
  (void)writer->write(bytes("world"));
  finishServerWriter(*larder, writer.get());
  if (true) {
    EXPECT_EQ(inner.status, 200);
    EXPECT_EQ(inner.statusCalls, 1);
    EXPECT_EQ(inner.writeCalls, 1);
    EXPECT_EQ(inner.body, "hello world");
    EXPECT_EQ(inner.headers().get("Content-Length"), "11");
  }
}

TEST_F(ServerWriterTest, WritesAfterFlushReportEndOfStreamAndSendNothing) {
  (void)writer->write(bytes("first"));
  writer->flush();
  // write can report that the answer is over, while writeXmlString and writeInteger have no result
  // to check and simply drop their text. The second flush must not send a second status or body
  // either.
  auto late = writer->write(bytes("late"));
  writer->writeXmlString("more");
  writer->writeInteger(7);
  writer->flush();
  if (true) {
    EXPECT_FALSE(late.has_value());
    EXPECT_EQ(inner.body, "first");
    EXPECT_EQ(inner.writeCalls, 1);
    EXPECT_EQ(inner.statusCalls, 1);
    EXPECT_EQ(writer->size(), 0u);
  }
}

TEST_F(ServerWriterTest, FirstStatusWins) {
  writer->writeHeader(404);
  writer->writeHeader(200);
  writer->writeHeader(500);
  writer->flush();
  if (true) {
    EXPECT_EQ(inner.status, 404);
    EXPECT_EQ(inner.headers().get("Content-Length"), "0");
  }
}

TEST_F(ServerWriterTest, HandlerContentLengthIsKept) {
  // A length set by the handler wins over the counted one, which would be 0 for this empty body.
  // This lets an answer state a size without carrying the bytes.
  writer->headers().set("Content-Length", "1234");
  writer->flush();
  if (true) {
    EXPECT_EQ(inner.headers().get("Content-Length"), "1234");
    EXPECT_EQ(inner.headers().values("content-length").size(), 1u);
  }
}

TEST_F(ServerWriterTest, EmptyAnswerStillWritesOnce) {
  writer->flush();
  if (true) {
    EXPECT_EQ(inner.writeCalls, 1);
    EXPECT_EQ(inner.body, "");
  }
}

// Answers used to be capped at the pooled 1 MiB buffer, cutting large listings short.
TEST_F(ServerWriterTest, Issue5AnswerLargerThanPoolBufferIsComplete) {
  // Twelve pieces make 3600000 bytes, more than three pool buffers of 1048576. The first three
  // pieces, 900000 bytes, still fit, and the fourth makes the body outgrow its buffer.
  const size_t pieceSize = 300000;
  std::string expected;
  for (int i = 0; i < 12; ++i) {
    std::string piece(pieceSize, static_cast<char>('a' + i));
    expected += piece;
    // piece is gone at the end of the round and the body is sent after the loop, so write has to
    // take a copy.
    auto wrote = writer->write(bytes(piece));
    if (!wrote || *wrote != pieceSize) {
      FAIL() << "piece " << i << " not taken whole";
    }
  }
  writer->writeXmlString("<end>");
  expected += "&lt;end&gt;";
  writer->writeInteger(-42);
  expected += "-42";
  finishServerWriter(*larder, writer.get());
  if (true) {
    EXPECT_GT(expected.size(), util::kPoolBufferSize * 3);
    EXPECT_EQ(inner.body.size(), expected.size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, megabytes of text,
    // on a mismatch.
    EXPECT_TRUE(inner.body == expected);
    EXPECT_EQ(inner.headers().get("Content-Length"), std::to_string(expected.size()));
    EXPECT_EQ(inner.writeCalls, 1);
  }
}

TEST_F(ServerWriterTest, ExactlyFullPoolBufferStaysPooled) {
  const std::string full(util::kPoolBufferSize, 'x');
  (void)writer->write(bytes(full));
  // The limit is exact: kPoolBufferSize bytes still fit and one more byte causes the spill. The
  // checks on the first and last byte then show that the earlier content moved along.
  const bool stayedPooled = !writer->spilled();
  (void)writer->write(bytes("y"));
  const bool spilled = writer->spilled();
  writer->flush();
  if (true) {
    EXPECT_TRUE(stayedPooled);
    EXPECT_TRUE(spilled);
    EXPECT_EQ(inner.body.size(), util::kPoolBufferSize + 1);
    EXPECT_EQ(inner.body.back(), 'y');
    EXPECT_EQ(inner.body.front(), 'x');
  }
}

TEST_F(ServerWriterTest, HooksSeeWholeBodyBeforeItIsSent) {
  std::vector<std::string> events;
  // The status read inside the hook is still 0, which proves that hooks run before anything is
  // sent. They run in the order they were added, and the second flush does not repeat them.
  writer->addFlushHook([&](std::span<const char> body) {
    events.push_back("hook1:" + std::string(body.data(), body.size()) +
                     ":status=" + std::to_string(inner.status));
  });
  writer->addFlushHook([&](std::span<const char> body) {
    events.push_back("hook2:" + std::to_string(body.size()));
  });
  (void)writer->write(bytes("abc"));
  writer->flush();
  writer->flush();
  const std::vector<std::string> want = {"hook1:abc:status=0", "hook2:3"};
  if (true) {
    EXPECT_EQ(events, want);
  }
}

TEST_F(ServerWriterTest, MarkFlushedSendsNothingAndSkipsHooks) {
  bool hookRan = false;
  writer->addFlushHook([&](std::span<const char>) { hookRan = true; });
  (void)writer->write(bytes("buffered"));
  // Declares the answer finished without sending it, so the flush in finishServerWriter finds
  // nothing to do and the buffered text is dropped.
  writer->markFlushed();
  finishServerWriter(*larder, writer.get());
  if (true) {
    EXPECT_FALSE(hookRan);
    EXPECT_EQ(inner.statusCalls, 0);
    EXPECT_EQ(inner.writeCalls, 0);
    EXPECT_TRUE(writer->isFlushed());
  }
}

TEST_F(ServerWriterTest, SendFileGoesStraightToInner) {
  testing::TempDir dir;
  const std::string path = dir.path("object");
  {
    std::ofstream out(path, std::ios::binary);
    out << "0123456789";
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Length and status have to be set before sendFile, which sends them ahead of the file's bytes.
  writer->headers().set("Content-Length", "4");
  writer->writeHeader(206);
  // Offset 3 and length 4 of "0123456789" select "3456". The finish that follows must neither add
  // a body nor change the length.
  auto sent = writer->sendFile(fd, 3, 4);
  ::close(fd);
  finishServerWriter(*larder, writer.get());
  if (true) {
    EXPECT_TRUE(sent.has_value());
    EXPECT_EQ(inner.status, 206);
    EXPECT_EQ(inner.body, "3456");
    EXPECT_EQ(inner.headers().get("Content-Length"), "4");
  }
}

// A writer that only passes a file on holds no pooled buffer while the file goes out, however
// long its client takes to read it.
TEST_F(ServerWriterTest, FileAnswerHoldsNoPooledBufferWhileItIsSent) {
  // Takes the place of the inner writer so that it can ask the outer one, at the moment the file
  // passes through, whether it still holds its buffer.
  struct Observing final : ResponseWriter {
    RecordingResponseWriter recorded;
    const ServerWriter* outer = nullptr;
    // Starts as true so that the test fails if sendFile is not reached.
    bool heldDuringSend = true;
    HeaderMap& headers() override { return recorded.headers(); }
    void writeHeader(int status) override { recorded.writeHeader(status); }
    Result<size_t> write(std::span<const char> data) override { return recorded.write(data); }
    Result<int64_t> sendFile(int fd, int64_t offset, int64_t length) override {
      heldDuringSend = outer->holdsPooledBuffer();
      return ResponseWriter::sendFile(fd, offset, length);
    }
  } observing;
  std::unique_ptr<ServerWriter> out = openServerWriter(*larder, observing);
  // Can be set only now, since the outer writer needs the inner one to exist first; it must be set
  // before sendFile, which follows this pointer.
  observing.outer = out.get();
  testing::TempDir dir;
  const std::string path = dir.path("object");
  std::ofstream(path, std::ios::binary) << "0123456789";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto sent = out->sendFile(fd, 0, 10);
  ::close(fd);
  finishServerWriter(*larder, out.get());
  EXPECT_TRUE(sent.has_value());
  EXPECT_FALSE(observing.heldDuringSend);
  EXPECT_EQ(observing.recorded.body, "0123456789");
}

TEST_F(ServerWriterTest, FinishGivesBufferBackToPool) {
  (void)writer->write(bytes("x"));
  finishServerWriter(*larder, writer.get());
  finishServerWriter(*larder, nullptr);
  // The buffer comes back at its full size, not at the one byte that was written, so its next user
  // can rely on the whole capacity. The null writer passed just before must be accepted.
  std::optional<std::vector<char>> pooled = larder->bufferPool.stack().Pull();
  if (true) {
    EXPECT_FALSE(writer->holdsPooledBuffer());
    EXPECT_TRUE(pooled.has_value());
    EXPECT_EQ(pooled ? pooled->size() : 0u, util::kPoolBufferSize);
  }
}

TEST(ServerWriterXml, WriteXmlStringEscapesAndRepairs) {
  struct Row {
    const char* name;
    std::string input;
    std::string want;
  };
  // Invalid UTF-8 turns into U+FFFD, bytes EF BF BD, one for each bad byte rather than one per
  // sequence: the cut-off E2 82 gives two, the surrogate ED A0 80 three. Control characters,
  // carriage return included, become hexadecimal references, while tab, line feed and delete stay.
  // The row with a zero byte states its length of 6, as the string would otherwise end at that
  // byte.
  const Row rows[] = {
      {"plain", "photos/2024/a.jpg", "photos/2024/a.jpg"},
      {"markup", "a&b<c>d", "a&amp;b&lt;c&gt;d"},
      {"quotes_kept", "it's \"x\"", "it's \"x\""},
      {"utf8_kept", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"invalid_byte", "a\xFFz", "a\xEF\xBF\xBDz"},
      {"lone_continuation", "\x80", "\xEF\xBF\xBD"},
      {"truncated_sequence", "x\xE2\x82", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong_slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above_max", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"tab_and_line_feed_kept", "a\tb\n", "a\tb\n"},
      {"controls_as_references", std::string("a\0b\x01\x1f\r", 6), "a&#x0;b&#x1;&#x1f;&#xd;"},
      {"non_characters_as_references", "\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD",
       "&#xfffe;&#xffff;\xEF\xBF\xBD"},
      {"delete_kept", "\x7f", "\x7f"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingResponseWriter inner;
    ServerWriter writer(inner, std::nullopt);
    writer.writeXmlString(row.input);
    writer.flush();
    EXPECT_EQ(inner.body, row.want);
  }
}

TEST(ServerWriterXml, WriteIntegerDecimal) {
  struct Row {
    const char* name;
    int64_t value;
    const char* want;
  };
  // 5368709120 does not fit in 32 bits. INT64_MIN has no positive counterpart in its type, so code
  // that negated the value before printing digits would overflow.
  const Row rows[] = {
      {"minus_fifteen", -15, "-15"},
      {"zero", 0, "0"},
      {"large", 5368709120, "5368709120"},
      {"min", INT64_MIN, "-9223372036854775808"},
      {"max", INT64_MAX, "9223372036854775807"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingResponseWriter inner;
    ServerWriter writer(inner, std::nullopt);
    writer.writeInteger(row.value);
    writer.flush();
    EXPECT_EQ(inner.body, row.want);
  }
}

}  // namespace
}  // namespace hollin::s3
