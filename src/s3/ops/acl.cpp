/*
 * Answers ACL reads with one fixed policy and checks ACL writes without storing anything. Both
 * operations first pass requireTarget, so a missing bucket or object fails before an answer begins
 * or a body is read. A write must then satisfy two separate tests, one on the grants in its XML
 * body and one on its headers. The identity written out and compared against comes from
 * accountOwner throughout.
 */
#include "s3/ops/acl.h"

#include <fcntl.h>
#include <string>

#include "s3/answers/s3_xml.h"
#include "s3/body/body_checksums.h"
#include "s3/body/hashing_input_stream.h"
#include "s3/body/xml_body.h"
#include "s3/object_key.h"
#include "s3/ops/operations.h"
#include "store/datasets.h"
#include "store/object_paths.h"
#include "util/strings.h"
#include "util/xml_iterator.h"
#include "util/xml_text.h"

namespace hollin::s3 {
namespace {

// An ACL body is a small document; anything larger is not one this store could accept.
constexpr int64_t kMaxAclBodyBytes = 64 * 1024;

void writeText(ServerWriter& out, std::string_view text) {
  (void)out.write(std::span<const char>(text.data(), text.size()));
}

// A grant header's grantees ("id=\"abc\", uri=\"...\""): all must be the owner's id.
bool grantsOnlyOwner(std::string_view value, std::string_view owner) {
  // The field name is compared without case, the value exactly: for owner abc, `ID = "abc"`
  // passes, while `uri="abc"` fails on its name and `id="ABC"` on its value.
  for (const std::string& grantee : util::split(value, ",")) {
    std::string_view text = util::trimSpace(grantee);
    const size_t equals = text.find('=');
    // This test has to come first: with npos, equals + 1 wraps to 0 and the whole text would be
    // taken as the value.
    if (equals == std::string_view::npos ||
        !util::equalsIgnoreCase(util::trimSpace(text.substr(0, equals)), "id") ||
        util::trimQuotes(util::trimSpace(text.substr(equals + 1))) != owner) {
      return false;
    }
  }
  return true;
}

std::unexpected<S3Error> notSupported(std::string message) {
  return s3Fail(S3ErrorCode::AccessControlListNotSupported, std::move(message), "acl");
}

// The bucket, and the object at object level, must exist for their ACL to be read or set.
S3Status requireTarget(const S3Call& call) {
  auto mount = store::getAccountMountPoint(call.larder, call.account.access, call.bucket);
  if (!mount) {
    return s3Fail(S3ErrorCode::NoSuchBucket, mount.error().message, "getAccountMountPoint",
                  "/" + std::string(call.bucket));
  }
  if (!call.key.empty()) {
    // Checked before the open, so a malformed key gets the validator's own code and not NoSuchKey.
    if (auto valid = validateS3ObjectKey(call.key, store::KeyUse::Lookup, "acl"); !valid) {
      return valid;
    }
    // Opened only to prove that the object exists; nothing is read from it. An open that fails for
    // whatever reason is answered as NoSuchKey.
    if (auto object = store::openObject(*mount, call.key, O_RDONLY | O_CLOEXEC); !object) {
      return s3Fail(S3ErrorCode::NoSuchKey, object.error().message, "openObject");
    }
  }
  return {};
}

}  // namespace

S3Owner accountOwner(const accounts::LarderAccess& account) {
  return S3Owner{account.access, account.access};
}

void writeOwnerElement(ServerWriter& out, const accounts::LarderAccess& account,
                       std::string_view element) {
  // `element` goes out unescaped in both tags, so callers must pass a plain XML element name.
  const S3Owner owner = accountOwner(account);
  writeText(out, "<");
  writeText(out, element);
  writeText(out, ">");
  writeXmlTagString(out, "ID", owner.id);
  writeXmlTagString(out, "DisplayName", owner.displayName);
  writeText(out, "</");
  writeText(out, element);
  writeText(out, ">");
}

bool asksOnlyForOwnerControl(const HeaderMap& headers, const accounts::LarderAccess& account) {
  const std::string owner = accountOwner(account).id;
  for (const auto& [name, value] : headers.entries()) {
    const std::string lower = util::toLower(name);
    if (lower == "x-amz-acl") {
      // An empty x-amz-acl matches neither canned name and is refused, unlike an empty grant
      // header below.
      const std::string canned = util::toLower(util::trimSpace(value));
      if (canned != "private" && canned != "bucket-owner-full-control") {
        return false;
      }
    } else if (lower == "x-amz-grant-full-control") {
      if (!grantsOnlyOwner(value, owner)) {
        return false;
      }
    } else if (lower.starts_with("x-amz-grant-") && !util::trimSpace(value).empty()) {
      return false;
    }
  }
  return true;
}

S3Status s3GetAcl(const S3Call& call) {
  if (auto found = requireTarget(call); !found) {
    return found;
  }
  const S3Owner owner = accountOwner(call.account);
  // The target check stays ahead of this line, since an error cannot replace an answer already
  // begun.
  beginS3SuccessfulXml(call.larder, call.out, call.request);
  writeText(call.out, "<AccessControlPolicy>");
  writeOwnerElement(call.out, call.account);
  writeText(call.out,
            "<AccessControlList><Grant><Grantee "
            "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"CanonicalUser\">");
  writeXmlTagString(call.out, "ID", owner.id);
  writeXmlTagString(call.out, "DisplayName", owner.displayName);
  writeText(call.out,
            "</Grantee><Permission>FULL_CONTROL</Permission></Grant></AccessControlList>"
            "</AccessControlPolicy>");
  return {};
}

S3Status s3PutAcl(const S3Call& call) {
  if (auto found = requireTarget(call); !found) {
    return found;
  }
  auto document = readXmlBody(
      {call.larder, call.account, call.request, call.size, call.signing, kMaxAclBodyBytes});
  if (!document) {
    return std::unexpected(document.error());
  }
  // Every grant in the policy must be the owner's full control, and nothing else.
  bool ownerOnly = true;
  // The parent is ignored, so an ID under Owner and one under Grantee must both be the owner's.
  // The flag can only fall from true to false, so a later good grant cannot make up for a bad one.
  // The callback reports success even then, which lets the scan reach the end and malformed XML be
  // answered as such. If none of the four elements occurs, the flag stays true and the headers
  // decide.
  const Status parsed = scanXmlBody(
      *document, {"ID", "URI", "EmailAddress", "Permission"},
      [&](std::string_view /*parent*/, std::string_view name, std::string_view raw) -> Status {
        // Text that cannot be decoded counts as empty, which does not match FULL_CONTROL.
        const std::string text = util::decodeXmlText(raw).value_or("");
        if (name == "ID") {
          ownerOnly = ownerOnly && text == accountOwner(call.account).id;
        } else if (name == "Permission") {
          ownerOnly = ownerOnly && text == "FULL_CONTROL";
        } else {
          ownerOnly = false;  // groups (AllUsers...) and e-mail grantees
        }
        return {};
      });
  if (!parsed) {
    return s3Fail(S3ErrorCode::MalformedXML, parsed.error().message, "scanXmlBody");
  }
  if (!ownerOnly || !asksOnlyForOwnerControl(call.request.headers, call.account)) {
    return notSupported("only the owner's full control can be granted");
  }
  return {};
}

}  // namespace hollin::s3
