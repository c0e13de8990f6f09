/*
 * Follows S3 tags from request to storage: read from an XML document or a query-style header, held
 * to the limits of an object or a bucket, written in a compact escaped form, and read back from an
 * object's record or a bucket's folder. The first four tests work on values in memory; the last
 * two work on files in a temporary folder of their own. Table tests run their rows in one loop
 * under a trace naming the row, and since a failed ASSERT leaves the whole test, rows after it are
 * not run.
 */
#include "s3/ops/tag_sets.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "store/metadata_xattr.h"
#include "support/temp_dir.h"

namespace hollin::s3 {
namespace {

// Keys and values are pasted in unescaped, so tags holding markup characters such as "<" or "&"
// need a document written by hand.
std::string document(const TagList& tags) {
  std::string xml = "<Tagging><TagSet>";
  for (const auto& [key, value] : tags) {
    xml += "<Tag><Key>" + key + "</Key><Value>" + value + "</Value></Tag>";
  }
  return xml + "</TagSet></Tagging>";
}

// Keys differ (numbered(11) gives k0 to k10) and are short and valid, so the number of tags is the
// only limit such a list can break.
TagList numbered(int count) {
  TagList tags;
  for (int i = 0; i < count; ++i) {
    tags.emplace_back("k" + std::to_string(i), "v");
  }
  return tags;
}

// Limits are tested in pairs, the largest accepted size next to the smallest refused one, so an
// off-by-one in either direction fails a row.
TEST(ValidateTags, LimitsInCharactersAndS3Messages) {
  const std::string e = "\xc3\xa9";  // é: one character, two bytes
  std::string keyOf128, keyOf129;
  // The result is 128 characters in 256 bytes; a limit counted in bytes would refuse this key,
  // which the table expects to be accepted.
  for (int i = 0; i < 128; ++i) {
    keyOf128 += e;
  }
  keyOf129 = keyOf128 + e;
  struct Case {
    const char* name;
    TagList tags;
    TagOwner owner;
    const char* message;  // empty: accepted
  };
  const Case cases[] = {
      {"ten_for_an_object", numbered(10), TagOwner::Object, ""},
      {"eleven_for_an_object", numbered(11), TagOwner::Object,
       "Object tags cannot be greater than 10"},
      {"fifty_for_a_bucket", numbered(50), TagOwner::Bucket, ""},
      {"fifty_one_for_a_bucket", numbered(51), TagOwner::Bucket,
       "Bucket tag count cannot be greater than 50"},
      {"key_of_128_two_byte_characters", {{keyOf128, "v"}}, TagOwner::Object, ""},
      {"key_of_129_characters",
       {{keyOf129, "v"}},
       TagOwner::Object,
       "The TagKey you have provided is too long, max 128"},
      {"value_of_256", {{"k", std::string(256, 'v')}}, TagOwner::Object, ""},
      {"value_of_257",
       {{"k", std::string(257, 'v')}},
       TagOwner::Object,
       "The TagValue you have provided is too long, max 256"},
      {"empty_value", {{"k", ""}}, TagOwner::Object, ""},
      {"empty_key", {{"", "v"}}, TagOwner::Object, "The TagKey you have provided is invalid"},
      {"marks_and_letters_of_any_script",
       {{"a b_c.d:e/f=g+h-i@j", "\xe6\x97\xa5\xe6\x9c\xac \xd9\xa3"}},
       TagOwner::Object,
       ""},
      {"key_with_hash",
       {{"a#b", "v"}},
       TagOwner::Object,
       "The TagKey you have provided is invalid"},
      {"value_with_tab",
       {{"k", "a\tb"}},
       TagOwner::Object,
       "The TagValue you have provided is invalid"},
      {"value_not_utf8",
       {{"k", "\xe9t\xe9"}},
       TagOwner::Object,
       "The TagValue you have provided is invalid"},
      {"repeated_key",
       {{"k", "1"}, {"k", "2"}},
       TagOwner::Object,
       "Cannot provide multiple Tags with the same key"},
      // Every tag is checked before the count.
      {"bad_key_among_too_many",
       [] {
         // This list breaks two rules: it has 12 tags, over the object limit of 10, and its last
         // key is invalid. The expected message is the one about the key.
         TagList tags = numbered(11);
         tags.emplace_back("<", "v");
         return tags;
       }(),
       TagOwner::Object, "The TagKey you have provided is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = validateTags(c.tags, c.owner);
    if (std::string_view(c.message).empty()) {
      EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message);
    } else {
      // Must be an ASSERT: the next lines read the error, which exists only when the tags were
      // refused.
      ASSERT_FALSE(got.has_value());
      // Every refusal shares this code, so only the message tells which rule was broken.
      EXPECT_EQ(got.error().code, S3ErrorCode::InvalidTag);
      EXPECT_EQ(got.error().message, c.message);
    }
  }
}

// Two kinds of refusal are kept apart: a document of the wrong shape gives MalformedXML, while a
// well-formed one whose tags break a rule gives InvalidTag.
TEST(ParseTaggingXml, DocumentsAsClientsWriteThem) {
  struct Case {
    const char* name;
    std::string xml;
    TagSet want;
    S3ErrorCode failure;  // InternalError: accepted
  };
  const std::string ns = "<Tagging xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  const Case cases[] = {
      {"entities_decoded_before_the_rules",
       ns + "<TagSet><Tag><Key>a</Key><Value /></Tag><Tag><Key>x&#32;y</Key>"
            "<Value>1&amp;2</Value></Tag></TagSet></Tagging>",
       {},
       S3ErrorCode::InvalidTag},  // "&" is not a tag character
      {"boto3_empty_value",
       ns + "<TagSet><Tag><Key>a</Key><Value /></Tag><Tag><Key>b</Key><Value/></Tag>"
            "</TagSet></Tagging>",
       {{"a", ""}, {"b", ""}},
       S3ErrorCode::InternalError},
      {"prologue_whitespace_and_spaces_kept",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Tagging>\n <TagSet>\n  <Tag><Key> k "
       "</Key><Value>v v</Value></Tag>\n </TagSet>\n</Tagging>",
       {{" k ", "v v"}},
       S3ErrorCode::InternalError},
      {"empty_tag_set", "<Tagging><TagSet/></Tagging>", {}, S3ErrorCode::InternalError},
      {"no_tag_set", "<Tagging></Tagging>", {}, S3ErrorCode::MalformedXML},
      {"tag_without_value",
       "<Tagging><TagSet><Tag><Key>k</Key></Tag></TagSet></Tagging>",
       {},
       S3ErrorCode::MalformedXML},
      {"tag_with_two_keys",
       "<Tagging><TagSet><Tag><Key>k</Key><Key>j</Key><Value>v</Value></Tag></TagSet></Tagging>",
       {},
       S3ErrorCode::MalformedXML},
      {"unknown_element",
       "<Tagging><TagSet><Tag><Key>k</Key><Value>v</Value><Extra/></Tag></TagSet></Tagging>",
       {},
       S3ErrorCode::MalformedXML},
      {"other_root", "<CORSConfiguration/>", {}, S3ErrorCode::MalformedXML},
      {"unclosed", "<Tagging><TagSet>", {}, S3ErrorCode::MalformedXML},
      {"empty", "", {}, S3ErrorCode::MalformedXML},
      {"document_type_declared",
       "<!DOCTYPE Tagging [<!ENTITY x \"y\">]><Tagging><TagSet><Tag><Key>&x;</Key><Value>v"
       "</Value></Tag></TagSet></Tagging>",
       {},
       S3ErrorCode::MalformedXML},
      {"text_beside_tags", "<Tagging>junk<TagSet/></Tagging>", {}, S3ErrorCode::MalformedXML},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseTaggingXml(c.xml, TagOwner::Object);
    // InternalError serves as the mark for success because no row expects it as a real failure. In
    // refused rows the wanted set stays empty and is not compared.
    if (c.failure == S3ErrorCode::InternalError) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code, c.failure) << got.error().message;
    }
  }
  // The limits hold for documents as for any tag list.
  EXPECT_TRUE(parseTaggingXml(document(numbered(50)), TagOwner::Bucket));
  // The owner passed in picks the limit: 11 tags are too many for an object, though a bucket may
  // hold 50.
  EXPECT_FALSE(parseTaggingXml(document(numbered(11)), TagOwner::Object));
}

// Faults in the header's form, such as a broken escape, give InvalidArgument, and tags that break
// a rule give InvalidTag. A repeated key counts as a fault of form here, whereas validateTags
// answers it with InvalidTag.
TEST(ParseTaggingHeader, QueryForm) {
  struct Case {
    const char* name;
    const char* header;
    TagSet want;
    S3ErrorCode failure;  // InternalError: accepted
  };
  // In "escapes_and_plus" a bare "+" becomes a space but "%2B" stays a plus, so plus signs must be
  // turned into spaces before percent escapes are decoded, not after. An empty piece between "&"
  // signs is skipped, while "=v" is a pair with an empty key and is refused.
  const Case cases[] = {
      {"pairs", "b=2&a=1", {{"a", "1"}, {"b", "2"}}, S3ErrorCode::InternalError},
      {"key_without_value",
       "foo=bar&bar",
       {{"bar", ""}, {"foo", "bar"}},
       S3ErrorCode::InternalError},
      {"escapes_and_plus", "my+key=a%20b%3D%2B", {{"my key", "a b=+"}}, S3ErrorCode::InternalError},
      {"empty_pairs_skipped", "&a=1&&", {{"a", "1"}}, S3ErrorCode::InternalError},
      {"empty", "", {}, S3ErrorCode::InternalError},
      {"repeated_key", "a=1&a=2", {}, S3ErrorCode::InvalidArgument},
      {"broken_escape", "a=%4", {}, S3ErrorCode::InvalidArgument},
      {"empty_key", "=v", {}, S3ErrorCode::InvalidTag},
      {"eleven", "0=0&1=1&2=2&3=3&4=4&5=5&6=6&7=7&8=8&9=9&10=10", {}, S3ErrorCode::InvalidTag},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No owner is passed, and the row with eleven pairs shows that the object limit applies.
    auto got = parseTaggingHeader(c.header);
    if (c.failure == S3ErrorCode::InternalError) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code, c.failure);
    }
  }
}

TEST(StoredTags, CompactFormRoundTrips) {
  // The first value holds each character with a meaning in the stored form: "=", "&", "+" and "%".
  // The second is empty, and its "=" is still written.
  const TagSet tags = {{"a b", "c=d&e+f%"}, {"caf\xc3\xa9", ""}, {"z", "1"}};
  const std::string stored = encodeStoredTags(tags);
  // Only what the form gives a meaning to is escaped; UTF-8 stays as it is.
  EXPECT_EQ(stored, "a%20b=c%3Dd%26e%2Bf%25&caf\xc3\xa9=&z=1");
  auto back = decodeStoredTags(stored);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, tags);
  // The header reader takes the same form.
  auto header = parseTaggingHeader("a%20b=c%3Dd&z=1");
  ASSERT_TRUE(header);
  EXPECT_EQ(*header, (TagSet{{"a b", "c=d"}, {"z", "1"}}));
  // A "%" without two hex digits after it fails the decoding instead of being kept as plain text.
  EXPECT_FALSE(decodeStoredTags("a=%zz"));

  // The etag stands for the other fields of a record, which setting and clearing tags must leave
  // alone.
  util::Json record = {{"etag", "e"}};
  setTagsOfRecord(record, tags);
  EXPECT_EQ(util::jsonString(record, std::string(kTagsRecordKey)), stored);
  // A failed read would turn into an empty set here, which differs from the three tags and so
  // still fails the check.
  EXPECT_EQ(tagsOfRecord(record).value_or(TagSet{}), tags);
  // An empty set takes the field out altogether; an empty string left behind would break the
  // comparison below.
  setTagsOfRecord(record, {});
  EXPECT_EQ(record, (util::Json{{"etag", "e"}}));
}

// Files lie in the layer folder "0" below the mount, but the queries name keys without it, so the
// lookup has to find the layer itself.
TEST(QueryObjectTags, ReadsTheObjectsRecord) {
  testing::TempDir dir;
  const std::filesystem::path mount = dir.path();
  std::filesystem::create_directories(mount / "0" / "folder");
  std::ofstream(mount / "0" / "tagged") << "t";
  std::ofstream(mount / "0" / "bare") << "b";
  // The field name is spelled out instead of using kTagsRecordKey, so a changed name, which would
  // lose tags already on disk, fails this test.
  ASSERT_TRUE(store::writeJsonMeta(mount / "0" / "tagged",
                                   util::Json{{"etag", "e"}, {"hollin-tags", "k=v&team=ops"}}));
  auto tagged = queryObjectTags(mount, "tagged");
  ASSERT_TRUE(tagged);
  EXPECT_EQ(*tagged, (TagSet{{"k", "v"}, {"team", "ops"}}));
  // An object that never had a record written is not an error: it has an empty tag set. The same
  // holds for the folder, asked for by its key with a trailing slash.
  auto bare = queryObjectTags(mount, "bare");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->empty());
  auto folder = queryObjectTags(mount, "folder/");
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->empty());
  auto missing = queryObjectTags(mount, "missing");
  ASSERT_FALSE(missing);
  // The error code separates an object that does not exist from one that has no tags.
  EXPECT_EQ(missing.error().code, ENOENT);
}

// Loading answers on two levels: the outer result says whether the read worked, the inner one
// whether the bucket has a tag set at all.
TEST(BucketTagging, StoredReplacedAndRemoved) {
  testing::TempDir dir;
  const std::string mount = dir.path();
  auto none = loadBucketTagging(mount);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(storeBucketTagging(mount, {{"a", "1"}, {"b", ""}}));
  // The second store replaces the set and does not merge into it, so "a" and "b" must be gone
  // afterwards.
  EXPECT_TRUE(storeBucketTagging(mount, {{"c", "3"}}));
  auto stored = loadBucketTagging(mount);
  // Both levels are checked before the double dereference below.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, (TagSet{{"c", "3"}}));
  // Replaced whole: no temporary file stays beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(mount),
                          std::filesystem::directory_iterator()),
            1);
  // Storing an empty set amounts to removal: the next load finds no set, not an empty one.
  EXPECT_TRUE(storeBucketTagging(mount, {}));
  auto removed = loadBucketTagging(mount);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  // Nothing is stored any more at this point, so removing must also succeed when there is nothing
  // to remove.
  EXPECT_TRUE(removeBucketTagging(mount));
}

}  // namespace
}  // namespace hollin::s3
