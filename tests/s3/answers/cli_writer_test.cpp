/*
 * Checks where CliWriter sends a response body and when it emits the response head. The first
 * write settles the status, runs the onHeaders callback once, and then the body goes to the output
 * stream, into xmlError, or nowhere. Dropped bytes still count as written, so the caller sees a
 * normal write; only a failing stream gives an error.
 */
#include "s3/answers/cli_writer.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace hollin::s3 {
namespace {

// Makes a view without copying, so the text must outlive the call.
std::span<const char> bytes(std::string_view text) { return {text.data(), text.size()}; }

TEST(CliWriter, RoutesBodiesByStatus) {
  struct Row {
    const char* name;
    int status;  // 0: none set
    bool passthrough;
    bool hasOutput;
    std::string wantOutput;
    std::string wantXmlError;
  };
  // Success bodies go to the output and a 404 body to xmlError, while 304 is dropped. With
  // passthrough on, error bodies go to the output instead, and without a stream they are dropped,
  // not collected.
  const Row rows[] = {
      {"ok_to_output", 0, false, true, "body", ""},
      {"partial_to_output", 206, false, true, "body", ""},
      {"not_found_collected", 404, false, true, "", "body"},
      {"not_modified_dropped", 304, false, true, "", ""},
      {"passthrough_error_to_output", 404, true, true, "body", ""},
      {"passthrough_without_output_dropped", 500, true, false, "", ""},
      {"ok_without_output_dropped", 200, false, false, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::ostringstream output;
    CliWriter writer;
    writer.outputStream = row.hasOutput ? &output : nullptr;
    // Engages the optional with an empty string, giving error bodies a place to collect.
    writer.xmlError.emplace();
    writer.shouldPassthroughS3ClientErrors = row.passthrough;
    // Status 0 skips writeHeader(), so the first write must set 200 itself.
    if (row.status != 0) {
      writer.writeHeader(row.status);
    }
    // Two writes show that bodies are appended: each returns its own 2 bytes, and bytesWritten
    // reaches 4.
    auto wrote = writer.write(bytes("bo"));
    (void)writer.write(bytes("dy"));
    EXPECT_TRUE(wrote.has_value());
    EXPECT_EQ(wrote.value_or(0), 2u);
    EXPECT_EQ(output.str(), row.wantOutput);
    EXPECT_EQ(*writer.xmlError, row.wantXmlError);
    EXPECT_EQ(writer.bytesWritten, 4);
    EXPECT_EQ(writer.statusCode, row.status == 0 ? 200 : row.status);
  }
}

TEST(CliWriter, FirstStatusWinsAndResetClears) {
  CliWriter writer;
  writer.writeHeader(404);
  writer.writeHeader(200);
  writer.headers().set("ETag", "\"x\"");
  // Saved before reset(), which puts the status back to 0.
  const int first = writer.statusCode;
  writer.reset();
  if (true) {
    EXPECT_EQ(first, 404);
    EXPECT_EQ(writer.statusCode, 0);
    EXPECT_TRUE(writer.headers().empty());
  }
}

TEST(CliWriter, OnHeadersRunsOnceAtFirstWriteEvenWhenEmpty) {
  CliWriter writer;
  int calls = 0;
  int statusSeen = 0;
  writer.onHeaders = [&](CliWriter& w) {
    ++calls;
    statusSeen = w.statusCode;
  };
  // Set before any write, so the callback can already see 204 when the empty write triggers it.
  writer.writeHeader(204);
  (void)writer.write({});
  (void)writer.write(bytes("x"));
  if (true) {
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(statusSeen, 204);
  }
}

TEST(CliWriter, WriteResponseHeadersGolden) {
  std::ostringstream output;
  CliWriter writer;
  writer.outputStream = &output;
  writer.onHeaders = writeResponseHeaders;
  // Added out of order on purpose: the head lists the fields sorted by name. The 404 body is
  // absent from the expected output because passthrough is off.
  writer.headers().add("x-amz-request-id", "1");
  writer.headers().add("Content-Type", "application/xml");
  writer.headers().add("ETag", "\"abc\"");
  writer.writeHeader(404);
  (void)writer.write(bytes("<Error/>"));
  if (true) {
    EXPECT_EQ(output.str(),
              "HTTP/1.1 404 Not Found\r\nContent-Type: application/xml\r\nETag: \"abc\"\r\n"
              "x-amz-request-id: 1\r\n\r\n");
  }
}

TEST(CliWriter, WriteResponseHeadersUnknownCodeAndNoOutput) {
  std::ostringstream output;
  CliWriter writer;
  writer.outputStream = &output;
  // With no known reason phrase, the space after the code stays. The second writer has no stream,
  // and the call must simply return.
  writer.statusCode = 599;
  writeResponseHeaders(writer);
  CliWriter silent;
  writeResponseHeaders(silent);
  if (true) {
    EXPECT_EQ(output.str(), "HTTP/1.1 599 \r\n\r\n");
  }
}

TEST(CliWriter, FailedOutputIsReported) {
  std::ostringstream output;
  // A stream already marked bad refuses the write, so the result holds no value and the byte count
  // stays at 0.
  output.setstate(std::ios::badbit);
  CliWriter writer;
  writer.outputStream = &output;
  auto wrote = writer.write(bytes("x"));
  if (true) {
    EXPECT_FALSE(wrote.has_value());
    EXPECT_EQ(writer.bytesWritten, 0);
  }
}

}  // namespace
}  // namespace hollin::s3
