// CompleteMultipartUpload: read the client's part list, join the parts under the upload's
// lock (the store's assembly), check the object's checksums against what the client
// announced, place the object and end the upload. A completion that finds its upload already
// finished answers from the object that upload produced, so a client retrying after a lost
// answer, or racing its own retry, gets the same answer. Runs on the request's task; the
// joining runs on the blocking pool.
#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "s3/answers/s3_errors.h"
#include "s3/answers/s3_xml.h"
#include "s3/answers/server_log.h"
#include "s3/body/body_checksums.h"
#include "s3/body/hashing_input_stream.h"
#include "s3/body/xml_body.h"
#include "s3/object_key.h"
#include "s3/ops/multipart_values.h"
#include "s3/ops/object_metadata.h"
#include "s3/ops/operations.h"
#include "s3/ops/put_conditions.h"
#include "store/bucket_lock.h"
#include "store/datasets.h"
#include "store/multipart_assembly.h"
#include "store/multipart_files.h"
#include "store/part_record.h"
#include "util/digest.h"
#include "util/format.h"
#include "util/strings.h"
#include "util/xml_iterator.h"
#include "util/xml_text.h"

namespace hollin::s3 {
namespace {

// Far above a list of 10,000 parts with an ETag and every checksum each; refused before
// anything is parsed.
constexpr int64_t kMaxCompleteBodyBytes = 16 * 1024 * 1024;

void writeText(ServerWriter& out, std::string_view text) {
  (void)out.write(std::span<const char>(text.data(), text.size()));
}

// Builds the part list from the elements of the body: any ascending list of part numbers,
// gaps allowed, where repeating the previous number replaces that part's entry. A number
// below the previous one is refused as out of order.
class PartListCollector {
 public:
  Status onTag(std::string_view parent, std::string_view name, std::string_view raw) {
    if (parent != "Part") {
      return name == "Part" ? closePart() : Status{};
    }
    auto text = util::decodeXmlText(raw);
    if (!text) {
      return fail(util::formatText("Invalid XML text in %s: \"%s\"", name, raw));
    }
    if (name == "PartNumber") {
      auto number = util::parseDecimal(*text);
      if (!number) {
        return fail(util::formatText("Invalid part number \"%s\"", *text));
      }
      if (*number < 1 || *number > store::kMaxUploadParts) {
        return fail(util::formatText("Part number %d is not between 1 and %d", *number,
                                     store::kMaxUploadParts));
      }
      if (*number < previous_) {
        refusal_ = S3ErrorCode::InvalidPartOrder;
        return fail(
            util::formatText("The list of parts was not in ascending order: part %d "
                             "after part %d",
                             *number, previous_));
      }
      hasNumber_ = true;
      current_.number = *number;
    } else if (name == "ETag") {
      current_.etag = std::string(util::trimQuotes(*text));
    } else if (name.starts_with("Checksum") && name.size() > 8) {
      current_.checksums[util::toLower(name.substr(8))] = *text;
    }
    return {};
  }

  std::vector<store::ListedPart>& parts() { return parts_; }
  // The code of a refused list; InvalidPart unless the order was wrong.
  S3ErrorCode refusal() const { return refusal_; }

 private:
  Status closePart() {
    if (!hasNumber_) {
      return fail(util::formatText("Missing PartNumber (at part %d, last part was %d)",
                                   static_cast<int64_t>(parts_.size()) + 1, previous_));
    }
    hasNumber_ = false;
    if (current_.number == previous_ && !parts_.empty()) {
      parts_.back() = std::move(current_);
    } else {
      parts_.push_back(std::move(current_));
    }
    previous_ = parts_.back().number;
    current_ = {};
    return {};
  }

  std::vector<store::ListedPart> parts_;
  store::ListedPart current_;
  int64_t previous_ = 0;
  bool hasNumber_ = false;
  S3ErrorCode refusal_ = S3ErrorCode::InvalidPart;
};

S3Result<std::vector<store::ListedPart>> readPartList(const S3Call& call) {
  const std::string resource = uploadResource(call);
  auto failed = [&](S3Error failure) {
    failure.resource = resource;
    return std::unexpected(std::move(failure));
  };
  auto body = readXmlBody(
      {call.larder, call.account, call.request, call.size, call.signing, kMaxCompleteBodyBytes});
  if (!body) {
    return failed(body.error());
  }
  if (body->empty()) {
    return failed(s3Error(S3ErrorCode::MalformedXML, "", "readXmlBody"));
  }
  PartListCollector collector;
  if (auto scanned =
          scanXmlBody(*body, {"Part", "ETag", "Checksum"},
                      [&](std::string_view parent, std::string_view name, std::string_view text) {
                        return collector.onTag(parent, name, text);
                      });
      !scanned) {
    return failed(s3Error(collector.refusal(), scanned.error().message, "scanXmlBody"));
  }
  if (collector.parts().empty()) {
    return failed(s3Error(S3ErrorCode::InvalidArgument, "no parts were found in the request body",
                          "scanXmlBody"));
  }
  return std::move(collector.parts());
}

void writeCompleteResult(const S3Call& call, std::string_view etag, std::string_view type,
                         const std::map<std::string, std::string>& checksums) {
  beginS3SuccessfulXml(call.larder, call.out, call.request);
  writeText(call.out, "<CompleteMultipartUploadResult>");
  writeXmlTagString(call.out, "Bucket", call.bucket);
  writeXmlTagString(call.out, "Key", call.key);
  writeXmlTagString(call.out, "ETag", "\"" + std::string(util::trimQuotes(etag)) + "\"");
  if (!type.empty()) {
    writeXmlTagString(call.out, "ChecksumType", type);
  }
  for (const auto& [algorithm, value] : checksums) {
    writeXmlTagString(call.out, "Checksum" + algorithm, value);
  }
  writeText(call.out, "</CompleteMultipartUploadResult>");
}

// The upload is no longer open: it was completed (answered again from its object) or
// aborted, or never existed (NoSuchUpload).
S3Status answerFinishedUpload(const S3Call& call, const std::string& mount) {
  auto done = store::queryCompletedUpload(mount, call.key, call.uploadId);
  if (!done) {
    return std::unexpected(uploadFailure(call, done.error(), "queryCompletedUpload"));
  }
  // The same checksums as the first answer: the object's record holds them.
  std::string type;
  std::map<std::string, std::string> checksums;
  for (const auto& [name, value] : done->props) {
    if (name == "checksum-type") {
      type = value;
    } else if (name.starts_with("Checksum") && name.size() > 8) {
      checksums[name.substr(8)] = value;
    }
  }
  writeCompleteResult(call, done->etag, type, checksums);
  return {};
}

// The object's properties: the upload's, with the completion request's own over them.
util::Json objectProperties(const S3Call& call, const util::Json& uploadMeta) {
  util::Json props = uploadMeta.is_object() ? uploadMeta : util::Json::object();
  util::Json own = util::Json::object();
  getS3Metadata(call.request, own);
  addAnnouncedChecksums(call.request, own);
  for (const auto& [key, value] : own.items()) {
    props[key] = value;
  }
  return props;
}

// Which checksums of the object are computed, and how: announced values of a COMPOSITE type
// cover the parts' checksums; everything else, and CRC-64/NVME always without a type, covers
// the whole object. Algorithms no digest exists for are left out.
void chooseObjectChecksums(const util::Json& props, store::AssemblyRequest& request) {
  const std::string type = util::toUpper(util::jsonString(props, "checksum-type"));
  const bool typed = props.contains("checksum-type");
  for (const auto& [algorithm, value] : getExpectedChecksums(props)) {
    if (!util::createHasher(algorithm)) {
      continue;
    }
    const bool announced = !value.empty();
    if (type == "COMPOSITE") {
      if (announced) {
        request.composite.push_back(algorithm);
      }
    } else if (!typed && announced && algorithm != "crc64nvme") {
      request.composite.push_back(algorithm);
    } else {
      request.fullObject.push_back(algorithm);
    }
  }
}

// The object's own record takes the computed checksums, never the announced ones.
util::Json withoutChecksums(util::Json props) {
  for (auto it = props.begin(); it != props.end();) {
    const std::string key = util::toLower(it.key());
    const bool drop = key.starts_with("checksum") && key != "checksum-algorithm";
    it = drop ? props.erase(it) : std::next(it);
  }
  return props;
}

// The size of the object the listed parts make; parts without a file count nothing (the
// assembly refuses them).
int64_t listedPartsSize(const std::string& mount, std::string_view uploadId,
                        const std::vector<store::ListedPart>& parts) {
  int64_t total = 0;
  for (const store::ListedPart& part : parts) {
    auto path = store::getMultipartPath(mount, uploadId, part.number);
    struct stat info {};
    if (path && ::stat(path->c_str(), &info) == 0) {
      total += static_cast<int64_t>(info.st_size);
    }
  }
  return total;
}

S3Error assemblyFailure(const S3Call& call, const Error& err) {
  const bool partFault = err.code == EINVAL || err.code == ENOENT || err.code == EBADMSG;
  S3Error failure = err.code == ERANGE
                        ? s3Error(S3ErrorCode::EntityTooSmall, err.message, "assembleUpload")
                    : partFault ? s3Error(S3ErrorCode::InvalidPart, err.message, "assembleUpload")
                                : s3ErrorFromStore(err, "assembleUpload", S3ErrorCode::InvalidPart);
  failure.resource = uploadResource(call);
  return failure;
}

}  // namespace

S3Status s3CompleteMultipartUpload(const S3Call& call) {
  if (auto valid = validateS3ObjectKey(call.key, store::KeyUse::Write, "validateObjectKey");
      !valid) {
    valid.error().resource = uploadResource(call);
    return valid;
  }
  auto mount = resolveUploadBucket(call);
  if (!mount) {
    return std::unexpected(mount.error());
  }
  if (auto open = store::queryUploadExists(*mount, call.uploadId); !open) {
    return answerFinishedUpload(call, *mount);
  }
  auto parts = readPartList(call);
  if (!parts) {
    return std::unexpected(parts.error());
  }

  // Completions and aborts of one upload take turns; one that waited finds the upload
  // finished and answers like a repeat.
  Result<store::UploadLock> lock = fail("not locked");
  runBlocking(call.request, [&] {
    lock = store::UploadLock::acquire(*mount, call.uploadId, store::LockMode::exclusive);
  });
  if (!lock) {
    if (lock.error().code == ENOENT) {
      return answerFinishedUpload(call, *mount);
    }
    return std::unexpected(uploadFailure(call, lock.error(), "UploadLock"));
  }
  auto record = store::readUploadRecord(*mount, call.uploadId);
  if (!record) {
    return std::unexpected(uploadFailure(call, record.error(), "readUploadRecord"));
  }

  // The largest object there may be, refused before any part is copied.
  int64_t total = 0;
  runBlocking(call.request, [&] { total = listedPartsSize(*mount, call.uploadId, *parts); });
  if (total > call.larder.maxObjectSize) {
    S3Error failure = s3PublicError(
        S3ErrorCode::EntityTooLarge, std::string(s3ErrorRow(S3ErrorCode::EntityTooLarge).message),
        util::formatText("the parts make %d bytes, more than the largest object of %d bytes", total,
                         call.larder.maxObjectSize),
        "maxObjectSize");
    failure.extra = {{"ProposedSize", std::to_string(total)},
                     {"MaxSizeAllowed", std::to_string(call.larder.maxObjectSize)}};
    failure.resource = uploadResource(call);
    return std::unexpected(std::move(failure));
  }

  const util::Json props = objectProperties(call, record->meta);
  store::AssemblyRequest request;
  request.parts = std::move(*parts);
  request.minPartSize = kMinUploadPartSize;
  chooseObjectChecksums(props, request);
  request.meta = withoutChecksums(props);
  util::PooledBuffer buffer = call.larder.bufferPool.borrow();
  request.buffer = buffer.span();

  std::optional<Result<store::Assembly>> assembled;
  runBlocking(call.request, [&] { assembled.emplace(store::assembleUpload(*lock, request)); });
  if (!*assembled) {
    // Parts vanish when the bucket is deleted under the completion. The deletion holds the
    // bucket's lock until the bucket is gone, so once the lock is ours again the bucket's
    // absence tells the two apart.
    Result<store::BucketLock> settled = fail("not locked");
    runBlocking(call.request,
                [&] { settled = store::BucketLock::acquire(*mount, store::LockMode::shared); });
    if (!settled && settled.error().code == ENOENT) {
      return s3Fail(S3ErrorCode::NoSuchBucket, settled.error().message, "assembleUpload",
                    uploadResource(call));
    }
    return std::unexpected(assemblyFailure(call, assembled->error()));
  }
  store::Assembly& assembly = **assembled;

  const std::map<std::string, std::string> expected = getExpectedChecksums(props);
  for (const auto& [kind, algorithms] :
       {std::pair{"full object", &request.fullObject}, {"composite", &request.composite}}) {
    for (const std::string& algorithm : *algorithms) {
      const std::string name = util::toUpper(algorithm);
      auto want = expected.find(algorithm);
      auto found = assembly.checksums().find(name);
      const std::string value = found == assembly.checksums().end() ? "" : found->second;
      if (want != expected.end() && !want->second.empty() && want->second != value) {
        return s3Fail(S3ErrorCode::BadDigest,
                      util::formatText("Invalid %s %s checksum: expected \"%s\", found: \"%s\"\n",
                                       name, kind, want->second, value),
                      "checksum", uploadResource(call));
      }
    }
  }

  // A deletion of the bucket waits for the placement (and then finds the object), or the
  // placement for the deletion (and then fails): no object lands in a deleted bucket.
  Result<store::BucketLock> bucketLock = fail("not locked");
  runBlocking(call.request,
              [&] { bucketLock = store::BucketLock::acquire(*mount, store::LockMode::shared); });
  if (!bucketLock) {
    const bool gone = bucketLock.error().code == ENOENT;
    return s3Fail(gone ? S3ErrorCode::NoSuchBucket : S3ErrorCode::InternalError,
                  bucketLock.error().message, "BucketLock", uploadResource(call));
  }
  std::optional<S3Error> conditionFailure;
  auto placed = assembly.place(call.key, makePutCondition(call.request, false, conditionFailure));
  if (!placed) {
    S3Error failure = placementFailure(placed.error(), conditionFailure);
    failure.resource = uploadResource(call);
    return std::unexpected(std::move(failure));
  }
  // The object is in place: what cannot be removed now is left to an abort or the sweeps.
  if (auto removed = store::removeUpload(*lock); !removed) {
    logServerError(call.larder, &call.account, "s3CompleteMultipartUpload", "removeUpload",
                   &removed.error());
  }
  writeCompleteResult(call, assembly.etag(), assembly.checksumType(), assembly.checksums());
  return {};
}

}  // namespace hollin::s3
