// The part-size record of an object completed from a multipart upload, kept in its metadata:
// the sizes of its parts in order as "count x size" runs ("3x5242880,1x1024"). Written once
// by the completion, read by part-wise reads and attribute requests. The record comes from
// disk and may be damaged, so reading is bounded and never expands it into a list. Pure
// functions over text; thread-safe.
#pragma once

#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

namespace hollin::store {

// Metadata keys the store keeps for multipart objects (never sent to clients).
inline constexpr std::string_view kPartRecordKey = "hollin-multi";
// The upload id an object was completed from, so a repeated completion can be recognised.
inline constexpr std::string_view kUploadIdKey = "hollin-upload";

// The checksums of a multipart object's parts, one key per algorithm: this prefix and the
// lower-case algorithm ("hollin-parts-crc32"), the parts' base64 values in part order joined
// with ",". Kept only where every part has a value.
inline constexpr std::string_view kPartChecksumsKeyPrefix = "hollin-parts-";

// Part numbers run from 1 to this.
inline constexpr int64_t kMaxUploadParts = 10000;

// Consecutive equal sizes form one run; runs are joined with ",". No sizes give "".
std::string encodePartRecord(std::span<const int64_t> partSizes);

// Reads a list of part checksums value by value, from part 1. Base64 holds no ",", so a value
// is whatever lies between two. A list shorter than the parts gives empty values.
class PartChecksumCursor {
 public:
  explicit PartChecksumCursor(std::string_view list) : list_(list) {}
  // The next part's value; empty once the list is used up.
  std::string_view next();

 private:
  std::string_view list_;
  size_t pos_ = 0;
};

// One part of a multipart object: its number (from 1), where it starts in the object's file
// and its length.
struct PartSpan {
  int64_t number = 0;
  int64_t offset = 0;
  int64_t size = 0;
  bool operator==(const PartSpan&) const = default;
};

// A checked view of a record. Any character other than a digit separates two numbers, which
// pair up as (count, size). The record is damaged, and the view has no parts, when the
// numbers do not pair up, a count is 0, a number has more than 18 digits, the counts add up
// to more than kMaxUploadParts, or the sizes do not add up to the object's size. Costs one
// pass over the text; nothing is allocated. The text must outlive the view.
class PartRecordView {
 public:
  PartRecordView(std::string_view record, int64_t objectSize);

  // A non-empty record that failed the checks.
  bool damaged() const { return damaged_; }
  // 0 for an empty or damaged record (not a multipart object, or one that cannot be split).
  int64_t partCount() const { return partCount_; }

  // The part with this number, or a part with number 0 when there is none.
  PartSpan part(int64_t number) const;

  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = PartSpan;
    using difference_type = std::ptrdiff_t;
    using pointer = const PartSpan*;
    using reference = const PartSpan&;

    Iterator() = default;
    const PartSpan& operator*() const { return current_; }
    const PartSpan* operator->() const { return &current_; }
    Iterator& operator++();
    void operator++(int) { ++*this; }
    bool operator==(const Iterator& other) const {
      return current_.number == other.current_.number;
    }

   private:
    friend class PartRecordView;
    Iterator(std::string_view text, int64_t partCount);
    bool nextRun();

    std::string_view text_;
    size_t pos_ = 0;
    int64_t left_ = 0;       // parts still to come in the current run
    int64_t partCount_ = 0;  // past the last part the iterator equals end()
    PartSpan current_{};
  };

  // The parts in order, from part 1; empty for an empty or damaged record.
  Iterator begin() const { return Iterator(text_, partCount_); }
  Iterator end() const { return Iterator(); }

 private:
  std::string_view text_;
  int64_t partCount_ = 0;
  bool damaged_ = false;
};

}  // namespace hollin::store
