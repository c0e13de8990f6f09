// PutObjectTagging, GetObjectTagging and DeleteObjectTagging: an object's tags, kept in its
// metadata record (tagging.h). A change rewrites only the record of the file the key names
// when the request arrives, through that open file: a write that replaces the object
// meanwhile keeps its own bytes and record, and nothing older comes back.
#include <cerrno>
#include <fcntl.h>

#include "s3/answers/s3_errors.h"
#include "s3/answers/s3_xml.h"
#include "s3/body/xml_body.h"
#include "s3/object_key.h"
#include "s3/ops/operations.h"
#include "s3/ops/tag_sets.h"
#include "store/datasets.h"
#include "store/metadata_xattr.h"
#include "store/object_paths.h"

namespace hollin::s3 {
namespace {

// The bucket folder of an object's tags; the key checked first, as every operation checks it.
S3Result<std::string> bucketMount(const S3Call& call, std::string step) {
  if (auto valid = validateS3ObjectKey(call.key, store::KeyUse::Lookup, std::move(step)); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  auto mount = store::getAccountMountPoint(call.larder, call.account.access, call.bucket);
  if (!mount) {
    return s3Fail(S3ErrorCode::NoSuchBucket, mount.error().message, "getAccountMountPoint",
                  "/" + std::string(call.bucket));
  }
  return *mount;
}

// A key that names no object: NoSuchKey, unless the store itself failed.
std::unexpected<S3Error> objectFailure(const Error& err, std::string step) {
  if (isStorageFailure(err.code)) {
    return std::unexpected(s3ErrorFromStore(err, std::move(step)));
  }
  return s3Fail(S3ErrorCode::NoSuchKey, err.message, std::move(step));
}

// Sets the object's tags (none: removes them) in the record of the file the key names now.
S3Status changeObjectTags(const S3Call& call, const std::string& mount, const TagSet& tags) {
  if (call.key.ends_with('/')) {
    // A folder object is a directory and carries no record: it has no tags to remove, and
    // none can be set.
    auto folder = store::openObject(mount, call.key, O_RDONLY | O_CLOEXEC);
    if (!folder) {
      return objectFailure(folder.error(), "openObject");
    }
    if (tags.empty()) {
      return {};
    }
    return s3Fail(S3ErrorCode::InvalidRequest, "A folder object cannot carry tags",
                  "changeObjectTags");
  }
  auto object = store::openObject(mount, call.key, O_RDWR | O_CLOEXEC);
  if (!object) {
    return objectFailure(object.error(), "openObject");
  }
  Status changed;
  runBlocking(call.request, [&] {
    changed = store::rewriteJsonMetaFd(object->file.get(), object->path, [&](util::Json& record) {
      setTagsOfRecord(record, tags);
      return Status{};
    });
  });
  if (!changed) {
    // ext4 without ea_inode keeps all of a file's attributes in one 4 KiB block.
    if (changed.error().code == E2BIG) {
      return std::unexpected(s3PublicError(
          S3ErrorCode::InvalidArgument,
          "The tag set does not fit in the object's metadata on this server's file system",
          changed.error().message, "rewriteJsonMetaFd"));
    }
    return std::unexpected(s3ErrorFromStore(changed.error(), "rewriteJsonMetaFd"));
  }
  return {};
}

}  // namespace

S3Status s3PutObjectTagging(const S3Call& call) {
  auto mount = bucketMount(call, "s3PutObjectTagging");
  if (!mount) {
    return std::unexpected(mount.error());
  }
  auto body = readXmlBody(
      {call.larder, call.account, call.request, call.size, call.signing, kMaxTaggingBodyBytes});
  if (!body) {
    return std::unexpected(body.error());
  }
  auto tags = parseTaggingXml(*body, TagOwner::Object);
  if (!tags) {
    return std::unexpected(tags.error());
  }
  return changeObjectTags(call, *mount, *tags);
}

S3Status s3GetObjectTagging(const S3Call& call) {
  auto mount = bucketMount(call, "s3GetObjectTagging");
  if (!mount) {
    return std::unexpected(mount.error());
  }
  auto tags = queryObjectTags(*mount, call.key);
  if (!tags) {
    if (tags.error().code == EINVAL) {
      return s3Fail(S3ErrorCode::InternalError, tags.error().message, "queryObjectTags");
    }
    return objectFailure(tags.error(), "queryObjectTags");
  }
  beginS3SuccessfulXml(call.larder, call.out, call.request);
  const std::string document = taggingToXml(*tags);
  (void)call.out.write(std::span<const char>(document.data(), document.size()));
  return {};
}

S3Status s3DeleteObjectTagging(const S3Call& call) {
  auto mount = bucketMount(call, "s3DeleteObjectTagging");
  if (!mount) {
    return std::unexpected(mount.error());
  }
  if (auto changed = changeObjectTags(call, *mount, {}); !changed) {
    return changed;
  }
  call.out.writeHeader(204);
  return {};
}

}  // namespace hollin::s3
