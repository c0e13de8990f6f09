/*
 * Tests the two decisions made before an object is sent: which bytes a Range header selects, and
 * whether the conditional headers let the request go on. Both are table-driven. The date
 * conditions rest on compareTimestamps, which is tested on its own first, and the condition tests
 * then combine it with ETags, header prefixes and callbacks that supply the ETag and the
 * modification time on demand.
 */
#include "s3/ops/object_conditions.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "s3/answers/s3_errors.h"
#include "support/recording_response_writer.h"

namespace hollin::s3 {
namespace {

using namespace std::chrono;

// One Range header applied to an object of the given size. In a failure row the length is not
// compared, only the message.
struct RangeRow {
  const char* name;
  std::string header;
  int64_t size;
  int64_t offset;  // -1: expect a failure with `message`
  int64_t length;
  std::string message;
};

TEST(GetHttpByteRangeTest, Table) {
  // Both ends of a range count, so "bytes=2-5" has 5 - 2 + 1 = 4 bytes, and the reversed
  // "bytes=5-2" gives 2 - 5 + 1 = -2, the size named in its message. A suffix counts from the end:
  // "-3" of 10 starts at 7, and "-30" is cut to the whole object. A last byte past the end is cut,
  // even one too large for int64, but a first byte at or past the end is refused. In an empty
  // object even offset 0 is past the end, so suffixes fail there too.
  const std::vector<RangeRow> rows = {
      {"empty is whole span", "", 10, 0, 10, ""},
      {"first byte", "bytes=0-0", 10, 0, 1, ""},
      {"closed", "bytes=2-5", 10, 2, 4, ""},
      {"suffix", "bytes=-3", 10, 7, 3, ""},
      {"suffix longer than span is whole span", "bytes=-30", 10, 0, 10, ""},
      {"open ended", "bytes=5-", 10, 5, 5, ""},
      {"last byte beyond end is cut", "bytes=0-99", 10, 0, 10, ""},
      {"huge last byte is cut", "bytes=3-99999999999999999999999", 10, 3, 7, ""},
      {"last byte exactly at end", "bytes=9-9", 10, 9, 1, ""},
      {"wrong unit", "items=0-1", 10, -1, 0, "Range did not start with \"bytes=\""},
      {"unit case matters", "Bytes=0-1", 10, -1, 0, "Range did not start with \"bytes=\""},
      {"no numbers", "bytes=-", 10, -1, 0, "Range did not contain any numbers"},
      {"multiple ranges", "bytes=0-1,4-5", 10, -1, 0, "S3 does not support multiple ranges"},
      {"reversed", "bytes=5-2", 10, -1, 0, "Invalid range size -2 (object size: 10)"},
      {"offset only without dash", "bytes=5", 10, -1, 0,
       "Offset-only range did not end with \"-\""},
      {"first byte beyond end", "bytes=20-30", 10, -1, 0,
       "Invalid range offset 20 (object size: 10)"},
      {"first byte at end", "bytes=10-", 10, -1, 0, "Invalid range offset 10 (object size: 10)"},
      {"first byte at end closed", "bytes=10-12", 10, -1, 0,
       "Invalid range offset 10 (object size: 10)"},
      {"empty suffix", "bytes=-0", 10, -1, 0, "Invalid range size 0 (object size: 10)"},
      {"range of empty span", "bytes=0-0", 0, -1, 0, "Invalid range offset 0 (object size: 0)"},
      {"suffix of empty span", "bytes=-5", 0, -1, 0, "Invalid range offset 0 (object size: 0)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // An absent header is passed as an empty string and selects the whole object.
    auto range = getHttpByteRange(row.header, row.size);
    if (row.offset < 0) {
      if (range) {
        ADD_FAILURE() << "got offset " << range->offset << " length " << range->length;
      } else {
        EXPECT_EQ(range.error().message, row.message);
      }
      continue;
    }
    if (!range) {
      ADD_FAILURE() << range.error().message;
      continue;
    }
    EXPECT_EQ(range->offset, row.offset);
    EXPECT_EQ(range->length, row.length);
  }
}

// Builds a file time from Unix seconds plus nanoseconds, so tests can place a file just beside a
// header date, which has whole seconds only.
store::FileTime at(int64_t seconds, int64_t nanos = 0) {
  return store::FileTime(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
}

// 1700000000 is Tue, 14 Nov 2023 22:13:20 GMT.
constexpr const char* kDate = "Tue, 14 Nov 2023 22:13:20 GMT";

TEST(CompareTimestampsTest, SignedNanosecondsAndStrictLayout) {
  // The result is the file time minus the header date in nanoseconds: positive when the file is
  // newer, so 5 ns later gives 5 and two seconds earlier gives -2,000,000,000.
  auto same = compareTimestamps(at(1700000000), kDate);
  if (same) {
    EXPECT_EQ(*same, 0);
  } else {
    ADD_FAILURE() << same.error().message;
  }
  auto later = compareTimestamps(at(1700000000, 5), kDate);
  if (later) {
    EXPECT_EQ(*later, 5);
  } else {
    ADD_FAILURE() << later.error().message;
  }
  auto earlier = compareTimestamps(at(1699999998), kDate);
  if (earlier) {
    EXPECT_EQ(*earlier, -2'000'000'000);
  } else {
    ADD_FAILURE() << earlier.error().message;
  }
  // Only the fixed-length GMT form is read. The two older HTTP date forms are refused, as are a
  // day or an hour that does not exist, such as 31 November or 24:13.
  for (const char* bad : {"Tuesday, 14-Nov-23 22:13:20 GMT", "Tue Nov 14 22:13:20 2023",
                          "Tue, 31 Nov 2023 22:13:20 GMT", "Tue, 14 Nov 2023 22:13:20 UTC",
                          "Tue, 14 Nov 2023 24:13:20 GMT", "", "yesterday"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(compareTimestamps(at(1700000000), bad).has_value());
  }
}

// Found by fuzzing: a far date overflowed the nanosecond difference (undefined behaviour).
TEST(CompareTimestampsTest, DatesBeyondNanosecondRangeCompareBySide) {
  // An int64 holds about 292 years of nanoseconds, far less than the distance to the year 7485, so
  // only the sign of the result has a meaning here.
  auto future = compareTimestamps(at(1700000000), "Mon, 06 May 7485 07:08:09 GMT");
  ASSERT_TRUE(future.has_value());
  EXPECT_LT(*future, 0);
  auto past = compareTimestamps(at(1700000000), "Sat, 01 Jan 1000 00:00:00 GMT");
  // The parser may also refuse so early a year; if it accepts it, the file must count as newer.
  if (past) {
    EXPECT_GT(*past, 0);
  }
}

// Request headers and the outcome expected against one fixed object, whose ETag is abc123 and
// whose time is 500 ns after kDate.
struct ConditionRow {
  const char* name;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<S3ErrorCode> code;  // none: passes
  std::string message;
  bool etagHeader;  // the writer gets the stored ETag
};

TEST(ValidateGetEtagTest, ConditionsInOrder) {
  // One second on either side of kDate, so the object is newer than the first and older than the
  // second.
  const std::string before = "Tue, 14 Nov 2023 22:13:19 GMT";
  const std::string after = "Tue, 14 Nov 2023 22:13:21 GMT";
  // ETags are compared without quotes and case, and "*" gets no special meaning. An ETag condition
  // that is met switches off its date partner: If-Match overrides If-Unmodified-Since, and
  // If-None-Match overrides If-Modified-Since. The object's 500 ns are not rounded away, so it
  // counts as modified since kDate. A date that cannot be read fails its condition instead of
  // being ignored. The stored ETag is sent only with failures of the two ETag conditions.
  const std::vector<ConditionRow> rows = {
      {"no conditions", {}, std::nullopt, "", false},
      {"if-match equal without case and quotes",
       {{"If-Match", "\"ABC123\""}},
       std::nullopt,
       "",
       false},
      {"if-match differs",
       {{"If-Match", "\"other\""}},
       S3ErrorCode::PreconditionFailed,
       "If-Match",
       true},
      {"star is an ordinary etag",
       {{"If-Match", "*"}},
       S3ErrorCode::PreconditionFailed,
       "If-Match",
       true},
      {"if-none-match equal",
       {{"If-None-Match", "\"Abc123\""}},
       S3ErrorCode::NotModified,
       "If-None-Match",
       true},
      {"if-none-match differs", {{"If-None-Match", "other"}}, std::nullopt, "", false},
      {"if-match checked before if-none-match",
       {{"If-Match", "other"}, {"If-None-Match", "abc123"}},
       S3ErrorCode::PreconditionFailed,
       "If-Match",
       true},
      {"modified since earlier date", {{"If-Modified-Since", before}}, std::nullopt, "", false},
      {"not modified since later date",
       {{"If-Modified-Since", after}},
       S3ErrorCode::NotModified,
       "If-Modified-Since",
       false},
      {"fraction of a second counts as modified",
       {{"If-Modified-Since", kDate}},
       std::nullopt,
       "",
       false},
      {"unparsable modified-since",
       {{"If-Modified-Since", "soon"}},
       S3ErrorCode::NotModified,
       "If-Modified-Since",
       false},
      {"if-none-match overrides modified-since",
       {{"If-None-Match", "other"}, {"If-Modified-Since", after}},
       std::nullopt,
       "",
       false},
      {"unmodified since later date", {{"If-Unmodified-Since", after}}, std::nullopt, "", false},
      {"modified after unmodified-since",
       {{"If-Unmodified-Since", before}},
       S3ErrorCode::PreconditionFailed,
       "If-Unmodified-Since",
       false},
      {"unparsable unmodified-since",
       {{"If-Unmodified-Since", "x"}},
       S3ErrorCode::PreconditionFailed,
       "If-Unmodified-Since",
       false},
      {"if-match overrides unmodified-since",
       {{"If-Match", "abc123"}, {"If-Unmodified-Since", before}},
       std::nullopt,
       "",
       false},
      {"unprefixed ignored under a prefix", {{"If-Match", "other"}}, std::nullopt, "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Request request;
    for (const auto& [name, value] : row.headers) {
      request.headers.add(name, value);
    }
    testing::RecordingResponseWriter writer;
    int etagCalls = 0;
    int timeCalls = 0;
    // The prefix is chosen by the row's name, so renaming that row means changing this line as
    // well. With the prefix set, the plain If-Match must not be seen; without it, "other" would
    // fail the row.
    const std::string prefix =
        std::string(row.name) == "unprefixed ignored under a prefix" ? "x-amz-copy-source-" : "";
    auto status = validateGetEtag(
        &request, &writer,
        [&] {
          ++etagCalls;
          return std::string("abc123");
        },
        [&] {
          ++timeCalls;
          // The 500 ns are what the row about the fraction of a second depends on.
          return at(1700000000, 500);
        },
        prefix);
    if (!row.code) {
      if (!status) {
        ADD_FAILURE() << status.error().message;
      }
    } else if (status) {
      ADD_FAILURE() << "passed";
    } else {
      EXPECT_EQ(status.error().code, *row.code);
      EXPECT_EQ(status.error().message, row.message);
    }
    // A header that was not set reads as an empty string, so this also checks that no ETag was
    // written in the other rows.
    EXPECT_EQ(writer.headers().get("ETag"), row.etagHeader ? "\"abc123\"" : "");
    // Each value may be asked for once at most, even when several conditions are present.
    EXPECT_LE(etagCalls, 1);
    EXPECT_LE(timeCalls, 1);
  }
}

TEST(ValidateGetEtagTest, PrefixedHeadersNoRequestAndLazyCallbacks) {
  Request request;
  request.headers.add("x-amz-copy-source-if-none-match", "abc123");
  // The null writer shows that the outcome does not depend on having somewhere to send the ETag.
  // If-None-Match alone decides here, so asking for the time would be wasted work and fails the
  // test.
  auto status = validateGetEtag(
      &request, nullptr, [] { return std::string("abc123"); },
      [] {
        ADD_FAILURE() << "modification time not needed";
        return store::FileTime{};
      },
      "x-amz-copy-source-");
  if (status) {
    ADD_FAILURE() << "passed";
  } else {
    EXPECT_EQ(status.error().code, S3ErrorCode::NotModified);
  }

  // Without a request there are no conditions, so the check passes and must not ask for the ETag.
  auto none = validateGetEtag(
      nullptr, nullptr,
      [] {
        ADD_FAILURE() << "etag not needed";
        return std::string();
      },
      [] { return store::FileTime{}; }, "");
  EXPECT_TRUE(none.has_value());
}

}  // namespace
}  // namespace hollin::s3
