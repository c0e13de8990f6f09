/*
 * Reads S3 tags from a Tagging document or the x-amz-tagging header, checks them, and keeps them
 * with an object or a bucket. Both request readers gather a TagList and end in validateTags, which
 * makes the TagSet the other functions work on. An object's tags are one escaped string inside its
 * metadata record, which setTagsOfRecord changes in memory without saving it; a bucket's are a
 * JSON file of their own in the bucket folder. Reading stored tags back checks their form, not the
 * limits or characters.
 */
#include "s3/ops/tag_sets.h"

#include <cerrno>
#include <expat.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include "store/json_files.h"
#include "store/metadata_xattr.h"
#include "store/object_paths.h"
#include "util/format.h"
#include "util/strings.h"

namespace hollin::s3 {
namespace {

constexpr std::string_view kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";
constexpr std::string_view kTaggingHeader = "x-amz-tagging";
constexpr std::string_view kHeaderMessage =
    "The header 'x-amz-tagging' shall be encoded as UTF-8 then URLEncoded URL query parameters "
    "without tag name duplicates.";
constexpr std::string_view kMalformedMessage =
    "The XML you provided was not well-formed or did not validate against our published schema";

// S3 names the characters of tags by Unicode class: letters, numbers and separators (spaces),
// plus a few marks.
bool isAllowedCharacter(UChar32 c) {
  constexpr std::string_view kMarks = "_.:/=+-@";
  // The ASCII test must come before the cast, which keeps just the low byte: U+2640 would turn
  // into 0x40 and pass as "@".
  if (c < 0x80 && kMarks.find(static_cast<char>(c)) != std::string_view::npos) {
    return true;
  }
  // The category is tested as a bit mask, so one test covers the three classes. Tabs and newlines
  // are control characters and fail it.
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK | U_GC_Z_MASK)) != 0;
}

struct TagText {
  // Counted in code points, not bytes: "é" is two bytes in UTF-8 and one character here.
  size_t characters = 0;
  bool allowed = true;  // valid UTF-8 of allowed characters only
};

TagText measureTagText(std::string_view text) {
  TagText measured;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    // U8_NEXT moves i past what it read and sets c negative for ill-formed UTF-8, so the loop
    // advances on bad input too.
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || !isAllowedCharacter(c)) {
      measured.allowed = false;
    }
    ++measured.characters;
  }
  return measured;
}

std::unexpected<S3Error> invalidTag(std::string message) {
  return s3Fail(S3ErrorCode::InvalidTag, std::move(message), "validateTags");
}

std::unexpected<S3Error> malformed(std::string_view why) {
  return s3Fail(S3ErrorCode::MalformedXML, std::string(kMalformedMessage) + ": " + std::string(why),
                "parseTaggingXml");
}

std::unexpected<S3Error> badHeader() {
  return s3Fail(S3ErrorCode::InvalidArgument, std::string(kHeaderMessage), "parseTaggingHeader");
}

// The reading of one Tagging document: the path of open elements and the tags so far.
struct TaggingReader {
  XML_Parser parser = nullptr;
  // Holds accepted elements only, so its size is the depth: 0 before Tagging, 4 inside a Key or
  // Value.
  std::vector<std::string> open;
  TagList tags;
  // Optional, so that a missing Key or Value can be told from an empty one.
  std::optional<std::string> key;
  std::optional<std::string> value;
  std::string text;
  // Tells a document with an empty TagSet, which is a valid set of no tags, from one with no
  // TagSet at all.
  bool sawTagSet = false;
  std::string refusal;  // why the reading stopped; empty while it goes on

  void refuse(std::string why) {
    // The first reason is the one reported. Stopping with XML_FALSE cannot be resumed and makes
    // XML_Parse return an error.
    if (refusal.empty()) {
      refusal = std::move(why);
      XML_StopParser(parser, XML_FALSE);
    }
  }
};

void XMLCALL onStart(void* data, const XML_Char* rawName, const XML_Char** /*attributes*/) {
  auto& reader = *static_cast<TaggingReader*>(data);
  if (!reader.refusal.empty()) {
    return;  // expat may still report the token it was stopped in
  }
  const std::string_view name(rawName);
  const size_t depth = reader.open.size();
  // The whole schema is this match of name and depth. Nothing is expected at depth 4, so an
  // element inside a Key or Value is refused.
  const bool expected = (depth == 0 && name == "Tagging") || (depth == 1 && name == "TagSet") ||
                        (depth == 2 && name == "Tag") ||
                        (depth == 3 && (name == "Key" || name == "Value"));
  if (!expected) {
    reader.refuse(util::formatText("unexpected element %q", name));
    return;
  }
  if (depth == 1) {
    if (reader.sawTagSet) {
      reader.refuse("more than one TagSet");
      return;
    }
    reader.sawTagSet = true;
  } else if (depth == 2) {
    // Moving the strings out in onEnd leaves both optionals set, so without this reset the second
    // Tag's Key would be refused as a repeated one.
    reader.key.reset();
    reader.value.reset();
  } else if (depth == 3) {
    if ((name == "Key" && reader.key) || (name == "Value" && reader.value)) {
      reader.refuse(util::formatText("a Tag with more than one %s", name));
      return;
    }
    reader.text.clear();
  }
  reader.open.emplace_back(name);
}

void XMLCALL onEnd(void* data, const XML_Char* /*name*/) {
  auto& reader = *static_cast<TaggingReader*>(data);
  const size_t depth = reader.open.size();
  if (!reader.refusal.empty() || depth == 0) {
    return;
  }
  // The closing element is still counted: depth 4 ends a Key or Value, depth 3 ends a Tag.
  if (depth == 4) {
    (reader.open.back() == "Key" ? reader.key : reader.value) = std::move(reader.text);
    reader.text.clear();
  } else if (depth == 3) {
    // An empty element such as a self-closed Value has still set its optional to "", so it passes
    // here. An empty Key passes too and is refused later by validateTags.
    if (!reader.key || !reader.value) {
      reader.refuse(reader.key ? "a Tag without a Value" : "a Tag without a Key");
      return;
    }
    reader.tags.emplace_back(std::move(*reader.key), std::move(*reader.value));
  }
  reader.open.pop_back();
}

void XMLCALL onText(void* data, const XML_Char* text, int length) {
  auto& reader = *static_cast<TaggingReader*>(data);
  if (!reader.refusal.empty()) {
    return;
  }
  const std::string_view piece(text, static_cast<size_t>(length));
  // Expat may deliver one run of text in several calls, so the pieces are joined until the element
  // ends. Spaces inside a Key or Value are kept; between elements, white space is ignored.
  if (reader.open.size() == 4) {
    reader.text.append(piece);
  } else if (!util::trimSpace(piece).empty()) {
    reader.refuse("text outside Key and Value");
  }
}

// A document type could declare entities; a Tagging document never needs one.
void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<TaggingReader*>(data)->refuse("a document type declaration");
}

// Enough for text between elements. Quotes stay as they are, so the result does not suit an
// attribute value.
void appendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      default:
        out += c;
    }
  }
}

// Escapes the record's own separators, so that splitting at "&" and the first "=" finds the parts
// again: "a b=c" is stored as "a%20b%3Dc". Bytes of 0x80 and above stay raw.
void appendStoredPart(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative; they would pass the 0x20 test
    // and index kHex below its start.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '%' || c == '&' || c == '=' || c == '+' || byte <= 0x20 || byte == 0x7F) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
}

std::string bucketTaggingPath(const std::string& bucketMount) {
  return bucketMount + "/" + std::string(kBucketTaggingFileName);
}

}  // namespace

// Takes a list because a TagSet would already have lost the duplicates. The first bad tag in list
// order decides the error, and a tag's characters are checked before its length. An empty key is
// refused, an empty value is allowed.
S3Result<TagSet> validateTags(const TagList& tags, TagOwner owner) {
  TagSet set;
  for (const auto& [key, value] : tags) {
    const TagText keyText = measureTagText(key);
    if (key.empty() || !keyText.allowed) {
      return invalidTag("The TagKey you have provided is invalid");
    }
    if (keyText.characters > kMaxTagKeyCharacters) {
      return invalidTag(util::formatText("The TagKey you have provided is too long, max %d",
                                         static_cast<int64_t>(kMaxTagKeyCharacters)));
    }
    const TagText valueText = measureTagText(value);
    if (!valueText.allowed) {
      return invalidTag("The TagValue you have provided is invalid");
    }
    if (valueText.characters > kMaxTagValueCharacters) {
      return invalidTag(util::formatText("The TagValue you have provided is too long, max %d",
                                         static_cast<int64_t>(kMaxTagValueCharacters)));
    }
    // emplace leaves an existing key alone and reports false, which is how a duplicate shows.
    if (!set.emplace(key, value).second) {
      return invalidTag("Cannot provide multiple Tags with the same key");
    }
  }
  if (owner == TagOwner::Object && set.size() > kMaxObjectTags) {
    return invalidTag(util::formatText("Object tags cannot be greater than %d",
                                       static_cast<int64_t>(kMaxObjectTags)));
  }
  if (owner == TagOwner::Bucket && set.size() > kMaxBucketTags) {
    return invalidTag(util::formatText("Bucket tag count cannot be greater than %d",
                                       static_cast<int64_t>(kMaxBucketTags)));
  }
  return set;
}

S3Result<TagSet> parseTaggingXml(std::string_view xml, TagOwner owner) {
  TaggingReader reader;
  // This parser does no namespace processing: the xmlns attribute is not checked, and a prefixed
  // name such as "s3:Tagging" is refused as unexpected.
  reader.parser = XML_ParserCreate(nullptr);
  if (reader.parser == nullptr) {
    return s3Fail(S3ErrorCode::InternalError, "out of memory for an XML parser", "parseTaggingXml");
  }
  XML_SetUserData(reader.parser, &reader);
  XML_SetElementHandler(reader.parser, onStart, onEnd);
  XML_SetCharacterDataHandler(reader.parser, onText);
  XML_SetStartDoctypeDeclHandler(reader.parser, onDoctype);
  const XML_Status status =
      XML_Parse(reader.parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE);
  // A refusal also makes XML_Parse fail, so it takes precedence over expat's message, which would
  // just say that parsing was aborted. Expat's error must be fetched before the parser is freed.
  std::string why = reader.refusal;
  if (status != XML_STATUS_OK && why.empty()) {
    why = XML_ErrorString(XML_GetErrorCode(reader.parser));
  }
  XML_ParserFree(reader.parser);
  if (!why.empty()) {
    return malformed(why);
  }
  if (!reader.sawTagSet) {
    return malformed("no TagSet");
  }
  return validateTags(reader.tags, owner);
}

std::string taggingToXml(const TagSet& tags) {
  std::string out = "<Tagging xmlns=\"" + std::string(kS3Namespace) + "\"><TagSet>";
  for (const auto& [key, value] : tags) {
    out += "<Tag><Key>";
    appendEscaped(out, key);
    out += "</Key><Value>";
    appendEscaped(out, value);
    out += "</Value></Tag>";
  }
  out += "</TagSet></Tagging>";
  return out;
}

S3Result<TagSet> parseTaggingHeader(std::string_view header) {
  TagList tags;
  std::set<std::string> seen;
  // Splitting comes before unescaping, so an escaped "&" or "=" stays part of its key or value.
  // "a=1&b&c=x=y" gives a the value "1", b an empty one and c "x=y".
  for (const std::string& pair : util::split(header, "&")) {
    if (pair.empty()) {
      continue;
    }
    const size_t equals = pair.find('=');
    auto key = util::unescapeText(std::string_view(pair).substr(0, equals), true);
    // A pair without "=" needs its own case: npos + 1 wraps to 0, and the value would become a
    // copy of the key.
    auto value = equals == std::string::npos
                     ? std::optional<std::string>("")
                     : util::unescapeText(std::string_view(pair).substr(equals + 1), true);
    // Keys are compared unescaped, so "a=1&%61=2" is a duplicate. Catching it here answers
    // InvalidArgument, where validateTags would answer InvalidTag.
    if (!key || !value || !seen.insert(*key).second) {
      return badHeader();
    }
    tags.emplace_back(std::move(*key), std::move(*value));
  }
  return validateTags(tags, TagOwner::Object);
}

S3Result<std::optional<TagSet>> requestedObjectTags(const Request& request) {
  const std::vector<std::string> values = request.headers.values(kTaggingHeader);
  // No header gives an empty optional, while a header with an empty value gives an empty set, so
  // the caller can tell the two apart.
  if (values.empty()) {
    return std::optional<TagSet>();
  }
  if (values.size() > 1) {
    return badHeader();
  }
  auto tags = parseTaggingHeader(values.front());
  if (!tags) {
    return std::unexpected(std::move(tags.error()));
  }
  return std::optional<TagSet>(std::move(*tags));
}

std::string encodeStoredTags(const TagSet& tags) {
  std::string out;
  for (const auto& [key, value] : tags) {
    if (!out.empty()) {
      out += '&';
    }
    appendStoredPart(out, key);
    out += '=';
    appendStoredPart(out, value);
  }
  return out;
}

Result<TagSet> decodeStoredTags(std::string_view stored) {
  TagSet tags;
  for (const std::string& pair : util::split(stored, "&")) {
    if (pair.empty()) {
      continue;
    }
    const size_t equals = pair.find('=');
    auto key = util::unescapeText(std::string_view(pair).substr(0, equals), true);
    auto value = equals == std::string::npos
                     ? std::optional<std::string>("")
                     : util::unescapeText(std::string_view(pair).substr(equals + 1), true);
    if (!key || !value) {
      return fail(util::formatText("damaged tag record %q", stored), EINVAL);
    }
    // A key stored twice keeps its last value; unlike in a request, that is no error.
    tags[std::move(*key)] = std::move(*value);
  }
  return tags;
}

Result<TagSet> tagsOfRecord(const util::Json& record) {
  if (!record.is_object()) {
    return TagSet{};
  }
  const auto found = record.find(std::string(kTagsRecordKey));
  // A record without a tag string counts as untagged. Just a string that cannot be unescaped is an
  // error.
  if (found == record.end() || !found->is_string()) {
    return TagSet{};
  }
  return decodeStoredTags(found->get<std::string>());
}

void setTagsOfRecord(util::Json& record, const TagSet& tags) {
  // An empty set drops the field, so the record reads back like one that was never tagged. Its
  // other fields stay.
  if (tags.empty()) {
    record.erase(std::string(kTagsRecordKey));
  } else {
    record[std::string(kTagsRecordKey)] = encodeStoredTags(tags);
  }
}

Result<TagSet> queryObjectTags(const std::string& bucketMount, std::string_view key) {
  auto object = store::openObject(bucketMount, key, O_RDONLY | O_CLOEXEC);
  if (!object) {
    return std::unexpected(object.error());
  }
  if (S_ISDIR(object->info.st_mode)) {
    return TagSet{};  // folder objects carry no record
  }
  auto record = store::readJsonMetaFd(object->file.get(), object->path);
  if (!record) {
    // ENODATA means the file has no metadata record, so it has no tags; other errors are passed
    // on.
    if (record.error().code == ENODATA) {
      return TagSet{};
    }
    return std::unexpected(record.error());
  }
  return tagsOfRecord(*record);
}

Result<std::optional<TagSet>> loadBucketTagging(const std::string& bucketMount) {
  auto record = store::readJsonFile(bucketTaggingPath(bucketMount));
  if (!record) {
    // A missing bucket folder gives ENOENT as well, so an empty result does not show that the
    // bucket exists.
    if (record.error().code == ENOENT) {
      return std::optional<TagSet>();
    }
    return std::unexpected(record.error());
  }
  TagSet tags;
  for (const auto& [key, value] : record->items()) {
    if (!value.is_string()) {
      return fail(util::formatText("damaged bucket tags in %s", bucketTaggingPath(bucketMount)),
                  EINVAL);
    }
    tags[key] = value.get<std::string>();
  }
  return std::optional<TagSet>(std::move(tags));
}

Status storeBucketTagging(const std::string& bucketMount, const TagSet& tags) {
  // No file is written for an empty set, so loadBucketTagging then finds none and reports the
  // bucket as untagged.
  if (tags.empty()) {
    return removeBucketTagging(bucketMount);
  }
  util::Json record = util::Json::object();
  for (const auto& [key, value] : tags) {
    record[key] = value;
  }
  return store::writeJsonFile(bucketTaggingPath(bucketMount), record);
}

Status removeBucketTagging(const std::string& bucketMount) {
  const std::string path = bucketTaggingPath(bucketMount);
  // A file already gone counts as removed, so removing twice succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(errorFromErrno(errno, "unlink " + path));
  }
  return {};
}

}  // namespace hollin::s3
