// DeleteObject and DeleteObjects: the removal itself (layers, emptied folders, displaced
// entries) is deleteObjectImpl's; here the conditions, the request body and the answers.
// Each call runs on its request's task and keeps no state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "s3/answers/s3_errors.h"
#include "s3/answers/s3_xml.h"
#include "s3/body/body_checksums.h"
#include "s3/body/hashing_input_stream.h"
#include "s3/body/xml_body.h"
#include "s3/object_key.h"
#include "s3/ops/delete_conditions.h"
#include "s3/ops/operations.h"
#include "store/datasets.h"
#include "store/object_files.h"
#include "util/format.h"
#include "util/strings.h"
#include "util/xml_iterator.h"

namespace hollin::s3 {
namespace {

// S3's own limit; every client splits larger deletions into requests of this many keys.
constexpr size_t kMaxDeleteKeys = 1000;
// Far above what 1000 keys of 1024 bytes with their conditions take, even fully escaped;
// the body is held whole before anything is deleted.
constexpr int64_t kMaxDeleteBodyBytes = 16 * 1024 * 1024;

const std::vector<std::string> kDeleteTags = {"Quiet", "Object",           "Key",   "ETag",
                                              "Size",  "LastModifiedTime", "Delete"};

void writeText(ServerWriter& out, std::string_view text) {
  (void)out.write(std::span<const char>(text.data(), text.size()));
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The code point of a character reference's digits ("#38", "#x26"), when valid.
std::optional<uint32_t> characterReference(std::string_view ref) {
  if (ref.size() < 2 || ref[0] != '#') {
    return std::nullopt;
  }
  const bool hex = ref[1] == 'x' || ref[1] == 'X';
  std::string_view digits = ref.substr(hex ? 2 : 1);
  if (digits.empty() || digits.size() > 8) {
    return std::nullopt;
  }
  uint32_t cp = 0;
  for (char c : digits) {
    int v = -1;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    }
    if (v < 0) {
      return std::nullopt;
    }
    cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
  }
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return std::nullopt;
  }
  return cp;
}

// Element text as the client meant it: clients escape "&", "<" and ">" (and sometimes
// quotes and control characters) in keys, and the raw text would name another object.
// Unknown references stay as they are.
std::string decodeXmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t semi = text[i] == '&' ? text.find(';', i + 1) : std::string_view::npos;
    if (semi == std::string_view::npos || semi - i > 12) {
      out += text[i++];
      continue;
    }
    const std::string_view ref = text.substr(i + 1, semi - i - 1);
    if (ref == "lt") {
      out += '<';
    } else if (ref == "gt") {
      out += '>';
    } else if (ref == "amp") {
      out += '&';
    } else if (ref == "quot") {
      out += '"';
    } else if (ref == "apos") {
      out += '\'';
    } else if (auto cp = characterReference(ref)) {
      appendUtf8(out, *cp);
    } else {
      out += text[i++];
      continue;
    }
    i = semi + 1;
  }
  return out;
}

// One Object element of the body.
struct DeleteEntry {
  std::string key;
  std::optional<HeaderMap> conditions;  // absent: no ETag, Size or LastModifiedTime given
};

struct DeleteBody {
  std::vector<DeleteEntry> entries;  // one per closed Object, in document order
  bool quiet = false;
  bool rootClosed = false;  // the document's outer Delete element was closed
  bool tooManyKeys = false;
};

// Collects the elements of a DeleteObjects body in document order. Elements before an
// Object's closing tag belong to it; an Object without Key keeps an empty key.
class DeleteBodyCollector {
 public:
  Status onTag(std::string_view parent, std::string_view name, std::string_view text) {
    if (name == "Object") {
      if (body_.entries.size() == kMaxDeleteKeys) {
        body_.tooManyKeys = true;
        return fail("too many keys");
      }
      body_.entries.push_back(std::move(current_));
      current_ = {};
      return {};
    }
    if (name == "Delete" && parent != "Object") {
      body_.rootClosed = true;
      return {};
    }
    if (parent == "Object") {
      if (name == "Key") {
        current_.key = decodeXmlText(text);
      } else if (name == "ETag") {
        condition(kIfMatch, decodeXmlText(text));
      } else if (name == "Size") {
        condition(kIfMatchSize, decodeXmlText(text));
      } else if (name == "LastModifiedTime") {
        condition(kIfMatchLastModifiedTime, decodeXmlText(text));
      }
      return {};
    }
    if (name == "Quiet") {
      const std::string value = util::toLower(text);
      body_.quiet = value == "true" || value == "yes";
    }
    return {};
  }

  DeleteBody& body() { return body_; }

 private:
  void condition(std::string_view header, std::string_view value) {
    if (!current_.conditions) {
      current_.conditions.emplace();
    }
    current_.conditions->set(header, value);
  }

  DeleteBody body_;
  DeleteEntry current_;
};

// The key as the client named it: a//b is not a/b.
std::string objectResource(std::string_view bucket, std::string_view key) {
  return "/" + std::string(bucket) + "/" + std::string(key);
}

bool isFolderKey(std::string_view key) { return !key.empty() && key.back() == '/'; }

// The S3 failure of a removal: a refused condition, an invalid key, or the store's.
S3Error deleteFailure(const Error& err) {
  return s3ErrorFromStore(err, "deleteObjectImpl", S3ErrorCode::InternalError);
}

// Reads and checks the whole body before anything is deleted: a body that is cut short,
// does not match its digests or is not a whole Delete document deletes nothing.
S3Result<DeleteBody> readDeleteBody(const S3Call& call, const std::string& location) {
  auto failed = [&](S3Error failure) {
    failure.resource = location;
    return std::unexpected(std::move(failure));
  };
  auto malformed = [&](std::string message) {
    return failed(
        s3Error(S3ErrorCode::MalformedXML, std::move(message), "parseXmlFromInputStream"));
  };
  auto document = readXmlBody(
      {call.larder, call.account, call.request, call.size, call.signing, kMaxDeleteBodyBytes});
  if (!document) {
    return failed(document.error());
  }
  DeleteBodyCollector collector;
  const Status parsed =
      scanXmlBody(*document, kDeleteTags,
                  [&](std::string_view parent, std::string_view name, std::string_view text) {
                    return collector.onTag(parent, name, text);
                  });
  DeleteBody& body = collector.body();
  if (body.tooManyKeys) {
    return malformed(util::formatText("DeleteObjects accepts at most %d keys", kMaxDeleteKeys));
  }
  if (!parsed || !body.rootClosed) {
    std::string message =
        "The XML you provided was not well-formed or did not validate against our published "
        "schema";
    if (!parsed) {
      message += ": " + parsed.error().message;
    }
    return malformed(std::move(message));
  }
  return std::move(body);
}

}  // namespace

S3Status s3DeleteObject(const S3Call& call) {
  if (auto valid = validateS3ObjectKey(call.key, store::KeyUse::Lookup, "s3DeleteObject"); !valid) {
    valid.error().resource = objectResource(call.bucket, call.key);
    return valid;
  }
  auto mount = store::getAccountMountPoint(call.larder, call.account.access, call.bucket);
  if (!mount) {
    return s3Fail(S3ErrorCode::NoSuchBucket, mount.error().message, "getAccountMountPoint",
                  "/" + std::string(call.bucket));
  }
  auto removed = store::deleteObjectImpl(
      *mount, call.key, makeDeleteCondition(&call.request.headers, isFolderKey(call.key)));
  if (!removed) {
    S3Error failure = deleteFailure(removed.error());
    failure.resource = objectResource(call.bucket, call.key);
    return std::unexpected(std::move(failure));
  }
  call.out.writeHeader(204);
  return {};
}

S3Status s3BatchDeleteObjects(const S3Call& call) {
  const std::string location = "/" + std::string(call.bucket);
  auto mount = store::getAccountMountPoint(call.larder, call.account.access, call.bucket);
  if (!mount) {
    return s3Fail(S3ErrorCode::NoSuchBucket, mount.error().message, "getAccountMountPoint",
                  location);
  }
  S3Result<DeleteBody> body = readDeleteBody(call, location);
  if (!body) {
    return std::unexpected(body.error());
  }

  beginS3SuccessfulXml(call.larder, call.out, call.request);
  writeText(call.out, "<DeleteResult>");
  for (const DeleteEntry& entry : body->entries) {
    const HeaderMap* conditions = entry.conditions ? &*entry.conditions : nullptr;
    S3Status removed = validateS3ObjectKey(entry.key, store::KeyUse::Lookup, "s3DeleteObjects");
    // Why a key is refused is told; a store failure's text (with its paths) stays in the log.
    const bool refusedKey = !removed;
    if (removed) {
      if (auto gone = store::deleteObjectImpl(
              *mount, entry.key, makeDeleteCondition(conditions, isFolderKey(entry.key)));
          !gone) {
        removed = std::unexpected(deleteFailure(gone.error()));
      }
    }
    if (!removed) {
      S3ErrorCode code = removed.error().code;
      // A key's failure inside the document is never the server's: it names the key.
      if (code == S3ErrorCode::InternalError) {
        code = S3ErrorCode::InvalidArgument;
      }
      writeText(call.out, "<Error>");
      writeXmlTagString(call.out, "Key", entry.key);
      writeXmlTagString(call.out, "Code", s3ErrorRow(code).name);
      if (refusedKey) {
        writeXmlTagString(call.out, "Message", removed.error().message);
      }
      writeText(call.out, "</Error>");
    } else if (!body->quiet) {
      writeText(call.out, "<Deleted>");
      writeXmlTagString(call.out, "Key", entry.key);
      writeText(call.out, "</Deleted>");
    }
  }
  writeText(call.out, "</DeleteResult>");
  return {};
}

}  // namespace hollin::s3
