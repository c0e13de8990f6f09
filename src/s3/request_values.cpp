/*
 * Turns raw request text into checked values: the sub-resource a query names, whether a bucket
 * name is acceptable, and an item count held to a limit. The two name checks are layered, the one
 * for new buckets running the looser one first and relying on what it has established. Broken
 * rules come back as error messages in the result. The only shared state is a constant name table,
 * built on first use.
 */
#include "s3/request_values.h"

#include <algorithm>

#include "util/format.h"
#include "util/strings.h"

namespace hollin::s3 {

const std::vector<std::string_view>& s3SubResourceNames() {
  static const std::vector<std::string_view> names = {
      // Buckets.
      "accelerate", "acl", "analytics", "cors", "delete", "encryption", "intelligent-tiering",
      "inventory", "lifecycle", "location", "logging", "metadataconfiguration", "metadatatable",
      "metrics", "notification", "object-lock", "ownershipcontrols", "policy", "policystatus",
      "publicaccessblock", "replication", "requestpayment", "session", "tagging", "uploads",
      "versioning", "versions", "website",
      // Objects.
      "attributes", "legal-hold", "renameobject", "restore", "retention", "select", "torrent"};
  return names;
}

std::string getS3SubResource(const QueryMap& query) {
  // The whole query is searched for a known name before any guess is made, so "?foo&uploads" gives
  // "uploads" although "foo" also has no value. A known name counts even when it carries a value.
  const std::vector<std::string_view>& known = s3SubResourceNames();
  for (const auto& [key, values] : query) {
    std::string lower = util::toLower(key);
    if (std::find(known.begin(), known.end(), lower) != known.end()) {
      return lower;
    }
  }
  for (const auto& [key, values] : query) {
    // Skipping keys with a hyphen keeps an empty "max-keys=" from passing as a sub-resource; known
    // hyphenated names such as "legal-hold" have already matched above.
    if (key.find('-') != std::string::npos) {
      continue;
    }
    const std::string lower = util::toLower(key);
    if (lower == "marker" || lower == "prefix" || lower == "delimiter" || lower == "partnumber") {
      continue;
    }
    // The emptiness test must come first, as front() on an empty list is undefined.
    if (values.empty() || values.front().empty()) {
      return lower;
    }
  }
  return {};
}

Status validateBucketName(std::string_view name) {
  if (name.size() < 3 || name.size() > 63) {
    return fail("Bucket name must be at least 3 and at most 63 characters long");
  }
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) {
      return fail("Bucket name must contain only lowercase letters, numbers, hyphens and dots");
    }
  }
  if (name.find("..") != std::string_view::npos) {
    return fail("Bucket name must not contain \"..\"");
  }
  return {};
}

Status validateNewBucketName(std::string_view name) {
  if (auto addressable = validateBucketName(name); !addressable) {
    return addressable;
  }
  const auto isLetterOrDigit = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  // front() and back() are valid here because the check above has ensured at least three
  // characters.
  if (!isLetterOrDigit(name.front()) || !isLetterOrDigit(name.back())) {
    return fail("Bucket name must begin and end with a letter or number");
  }
  if (name.find(".-") != std::string_view::npos || name.find("-.") != std::string_view::npos) {
    return fail("Bucket name must not contain \".-\" or \"-.\"");
  }
  const std::vector<std::string> pieces = util::split(name, ".");
  if (pieces.size() == 4 && std::all_of(pieces.begin(), pieces.end(), [](const std::string& piece) {
        return !piece.empty() &&
               std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
      })) {
    return fail("Bucket name must not be an IP address");
  }
  if (name.starts_with("xn--")) {
    return fail("Bucket name must not begin with \"xn--\"");
  }
  for (std::string_view suffix : {"-s3alias", "--ol-s3"}) {
    if (name.ends_with(suffix)) {
      return fail(util::formatText("Bucket name must not end with \"%s\"", suffix));
    }
  }
  return {};
}

Result<int64_t> validateS3ItemCount(std::string_view text, int64_t maximum,
                                    std::string_view endpoint, std::string_view attrName) {
  if (text.empty()) {
    return maximum;
  }
  auto number = util::parseDecimal(text);
  if (!number) {
    return fail(util::formatText("Invalid %s parameter in %s: \"%s\"", attrName, endpoint, text));
  }
  if (*number < 0) {
    return fail(util::formatText("%s parameter in %s must not be negative: (%d)", attrName,
                                 endpoint, *number));
  }
  // With a maximum of 1000, "5000" gives 1000 and "0" stays 0; with a maximum of 0, "5000" is
  // returned unchanged.
  if (maximum > 0 && *number > maximum) {
    return maximum;
  }
  return *number;
}

}  // namespace hollin::s3
