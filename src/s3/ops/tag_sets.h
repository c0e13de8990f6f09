// Tag sets of objects and buckets: S3's limits, the Tagging document, the x-amz-tagging header
// form, the object's record key and the bucket's record file. Pure functions apart from the
// file access; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "s3/answers/s3_errors.h"
#include "s3/http_types.h"
#include "util/error.h"
#include "util/json.h"

namespace hollin::s3 {

// Tags by key; S3 lists a tag set in key order.
using TagSet = std::map<std::string, std::string>;
// Tags as a request sent them, in order and with any repeated key.
using TagList = std::vector<std::pair<std::string, std::string>>;

enum class TagOwner { Object, Bucket };

inline constexpr size_t kMaxObjectTags = 10;
inline constexpr size_t kMaxBucketTags = 50;
// In Unicode characters, not bytes.
inline constexpr size_t kMaxTagKeyCharacters = 128;
inline constexpr size_t kMaxTagValueCharacters = 256;
// The longest PutObjectTagging or PutBucketTagging body accepted.
inline constexpr int64_t kMaxTaggingBodyBytes = 256 * 1024;

// The store-only key of an object's metadata record that holds its tags (encodeStoredTags).
inline constexpr std::string_view kTagsRecordKey = "hollin-tags";
// The bucket's tags: a file in the bucket folder, beside the layers, so no key reaches it.
inline constexpr std::string_view kBucketTaggingFileName = "hollin-tagging.json";

// S3's rules for a tag set: each key 1 to 128 characters and each value up to 256, both
// valid UTF-8 of Unicode letters, numbers and spaces and the characters _ . : / = + - @; no
// key twice; at most 10 tags for an object and 50 for a bucket. Fails with InvalidTag and
// S3's message for the first rule broken, the tags checked in order before their count.
S3Result<TagSet> validateTags(const TagList& tags, TagOwner owner);

// A Tagging document (<Tagging><TagSet><Tag><Key/><Value/></Tag>...</TagSet></Tagging>),
// checked by validateTags. MalformedXML for a document that is not well-formed or not of
// that shape (a Tag without its Key or Value, an element S3 does not define there).
S3Result<TagSet> parseTaggingXml(std::string_view xml, TagOwner owner);

// The Tagging document of a tag set, without the XML prologue.
std::string taggingToXml(const TagSet& tags);

// The x-amz-tagging header: "key=value" pairs joined by "&", each part URL-encoded ("+" a
// space); a pair without "=" has an empty value, empty pairs are skipped. InvalidArgument
// with S3's message when a part does not decode or a key repeats; else validateTags for an
// object.
S3Result<TagSet> parseTaggingHeader(std::string_view header);

// The tag set the x-amz-tagging header of a write asks for; nothing when the request has no
// such header. A header sent twice is InvalidArgument.
S3Result<std::optional<TagSet>> requestedObjectTags(const Request& request);

// The tag set in the form the record keeps: the header's form in key order, with only "%",
// "&", "=", "+", controls and spaces percent-encoded, so that characters beyond ASCII cost
// their UTF-8 bytes and nothing more. Any URL query decoder reads it back.
std::string encodeStoredTags(const TagSet& tags);
Result<TagSet> decodeStoredTags(std::string_view stored);

// The tags a metadata record holds (none without kTagsRecordKey); an undecodable value fails.
Result<TagSet> tagsOfRecord(const util::Json& record);
// Puts tags under kTagsRecordKey, or removes the key for an empty set.
void setTagsOfRecord(util::Json& record, const TagSet& tags);

// The tags of the object at key in the bucket folder bucketMount: the one way other features
// read them (policy conditions on existing tags, lifecycle filters). A folder object or an
// object without a record has none. Fails with the store's error (ENOENT for a missing
// object) or EINVAL for a record whose tags do not decode.
Result<TagSet> queryObjectTags(const std::string& bucketMount, std::string_view key);

// The bucket's tags; nothing when it has none.
Result<std::optional<TagSet>> loadBucketTagging(const std::string& bucketMount);
// Replaces the bucket's tags atomically; an empty set removes them.
Status storeBucketTagging(const std::string& bucketMount, const TagSet& tags);
// Succeeds also when there were no tags.
Status removeBucketTagging(const std::string& bucketMount);

}  // namespace hollin::s3
