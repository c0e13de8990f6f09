// The streaming XML iterator fed a document in pieces of varying size, the bounded stream
// parse behind every request body, and the CORS and Tagging document parsers with their round
// trips.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "input_helpers.h"
#include "s3/ops/cors_rules.h"
#include "s3/ops/tag_sets.h"
#include "util/xml_iterator.h"

using namespace hollin;

namespace {

const std::vector<std::vector<std::string>> kTagSets = {
    {},
    {"Part", "ETag", "Checksum"},
    {"Quiet", "Object", "Key", "ETag", "Size", "LastModifiedTime", "Delete"},
    {"CORSRule", "Allowed", "MaxAgeSeconds", "ExposeHeader", "ID"},
};

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t mode = in.byte();
  const std::vector<std::string>& tags = kTagSets[mode % kTagSets.size()];
  std::vector<size_t> pieces = fuzz::takePieces(in, 3);
  const std::string_view doc = in.rest();

  // The same callbacks whether the document comes whole or in pieces.
  auto collect = [](std::vector<std::string>& seen) {
    return [&seen](std::string_view parent, std::string_view name, std::string_view text) {
      seen.push_back(std::string(parent) + "/" + std::string(name) + "=" + std::string(text));
      return Status{};
    };
  };
  std::vector<std::string> whole;
  util::XmlIterator one;
  one.matchingTags = tags;
  const Status wholeStatus = one.Iterate(doc, collect(whole));

  std::vector<std::string> split;
  util::XmlIterator many;
  many.matchingTags = tags;
  Status splitStatus;
  std::string_view left = doc;
  for (size_t i = 0; splitStatus && !left.empty(); ++i) {
    const size_t n = std::min(left.size(), pieces[i % pieces.size()]);
    splitStatus = many.Iterate(left.substr(0, n), collect(split));
    left.remove_prefix(n);
  }
  check(wholeStatus.has_value() == splitStatus.has_value(), "split scan agrees on failure");
  if (wholeStatus) {
    check(whole == split, "split scan reports the same elements");
  }

  // The stream parse with a small buffer and a callback that stops at one element name.
  std::vector<char> buffer(pieces[0]);
  fuzz::PieceReader reader(doc, pieces);
  util::parseXmlFromInputStream(
      reader, static_cast<int64_t>(doc.size()), buffer, tags,
      [](std::string_view, std::string_view name, std::string_view) -> Status {
        if (name == "Stop") {
          return fail("stopped");
        }
        return {};
      });

  if (auto parsed = s3::parseCorsXml(doc)) {
    // What was accepted is stored as JSON and answered as XML: both must read back the same.
    const std::string json = s3::corsToJson(*parsed);
    auto fromJson = s3::corsFromJson(json);
    check(fromJson.has_value(), "stored CORS record reads back");
    check(s3::corsToJson(*fromJson) == json, "stored CORS record round trip");
    auto again = s3::parseCorsXml(s3::corsToXml(*parsed));
    check(again.has_value(), "answered CORS document parses");
    check(s3::corsToJson(*again) == json, "answered CORS document round trip");
    s3::matchCorsRule(*parsed, "https://example.com", "GET", {"x-amz-date"});
  }

  if (auto tags = s3::parseTaggingXml(doc, s3::TagOwner::Bucket)) {
    // An accepted set is answered as XML, stored in the record's form and, for an object,
    // sent in the header's form: each reads back as the same set.
    auto again = s3::parseTaggingXml(s3::taggingToXml(*tags), s3::TagOwner::Bucket);
    check(again && *again == *tags, "answered Tagging document round trip");
    auto stored = s3::decodeStoredTags(s3::encodeStoredTags(*tags));
    check(stored && *stored == *tags, "stored tags round trip");
    if (tags->size() <= s3::kMaxObjectTags) {
      auto header = s3::parseTaggingHeader(s3::encodeStoredTags(*tags));
      check(header && *header == *tags, "stored form read as the x-amz-tagging header");
    }
  }
  (void)s3::parseTaggingHeader(doc);
  return 0;
}
