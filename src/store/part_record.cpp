#include "store/part_record.h"

#include <algorithm>
#include <optional>

namespace hollin::store {
namespace {

constexpr size_t kMaxDigits = 18;  // keeps every number and sum below 2^63

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The next number at or after pos; nothing at the end of the text. A number that is too long
// sets tooLong.
std::optional<int64_t> nextNumber(std::string_view text, size_t& pos, bool& tooLong) {
  while (pos < text.size() && !isDigit(text[pos])) {
    ++pos;
  }
  if (pos == text.size()) {
    return std::nullopt;
  }
  const size_t start = pos;
  int64_t value = 0;
  for (; pos < text.size() && isDigit(text[pos]); ++pos) {
    if (pos - start < kMaxDigits) {
      value = value * 10 + (text[pos] - '0');
    }
  }
  tooLong = tooLong || pos - start > kMaxDigits;
  return value;
}

struct Run {
  int64_t count = 0;
  int64_t size = 0;
};

// The next (count, size) run; nothing at the end, or on a lone number (sets broken).
std::optional<Run> nextRun(std::string_view text, size_t& pos, bool& broken) {
  auto count = nextNumber(text, pos, broken);
  if (!count) {
    return std::nullopt;
  }
  auto size = nextNumber(text, pos, broken);
  if (!size) {
    broken = true;
    return std::nullopt;
  }
  return Run{*count, *size};
}

}  // namespace

std::string encodePartRecord(std::span<const int64_t> partSizes) {
  std::string record;
  for (size_t i = 0; i < partSizes.size();) {
    size_t j = i;
    while (j < partSizes.size() && partSizes[j] == partSizes[i]) {
      ++j;
    }
    if (!record.empty()) {
      record += ',';
    }
    record += std::to_string(j - i) + "x" + std::to_string(partSizes[i]);
    i = j;
  }
  return record;
}

std::string_view PartChecksumCursor::next() {
  if (pos_ > list_.size()) {
    return {};
  }
  const size_t comma = std::min(list_.find(',', pos_), list_.size());
  const std::string_view value = list_.substr(pos_, comma - pos_);
  pos_ = comma + 1;
  return value;
}

PartRecordView::PartRecordView(std::string_view record, int64_t objectSize) : text_(record) {
  size_t pos = 0;
  bool broken = false;
  int64_t parts = 0;
  int64_t bytes = 0;
  while (auto run = nextRun(record, pos, broken)) {
    // Checked per run, so the sums stay far below overflow whatever the record claims.
    const int64_t left = objectSize - bytes;
    if (run->count == 0 || parts + run->count > kMaxUploadParts ||
        (run->size > 0 && run->count > left / run->size)) {
      broken = true;
      break;
    }
    parts += run->count;
    bytes += run->count * run->size;
  }
  if (broken || bytes != objectSize || parts == 0) {
    damaged_ = !record.empty();
    parts = 0;
  }
  partCount_ = parts;
}

PartSpan PartRecordView::part(int64_t number) const {
  if (number < 1 || number > partCount_) {
    return PartSpan{};
  }
  size_t pos = 0;
  bool broken = false;
  int64_t first = 1;  // number of the run's first part
  int64_t offset = 0;
  while (auto run = nextRun(text_, pos, broken)) {
    if (number < first + run->count) {
      return PartSpan{number, offset + (number - first) * run->size, run->size};
    }
    first += run->count;
    offset += run->count * run->size;
  }
  return PartSpan{};
}

PartRecordView::Iterator::Iterator(std::string_view text, int64_t partCount)
    : text_(text), partCount_(partCount) {
  if (partCount_ > 0 && nextRun()) {
    current_.number = 1;
    --left_;
  }
}

bool PartRecordView::Iterator::nextRun() {
  bool broken = false;
  auto run = store::nextRun(text_, pos_, broken);
  if (!run) {
    return false;
  }
  left_ = run->count;
  current_.size = run->size;
  return true;
}

PartRecordView::Iterator& PartRecordView::Iterator::operator++() {
  if (current_.number == 0) {
    return *this;
  }
  const int64_t nextOffset = current_.offset + current_.size;
  if (current_.number >= partCount_ || (left_ == 0 && !nextRun())) {
    current_ = PartSpan{};
    return *this;
  }
  --left_;
  ++current_.number;
  current_.offset = nextOffset;
  return *this;
}

}  // namespace hollin::store
