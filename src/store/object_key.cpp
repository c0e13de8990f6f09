/*
 * Checks an object key in one pass, first as a whole and then part by part between slashes, and
 * returns the first failure found, so a key with several faults reports only the earliest.
 * buildObjectPath runs it with Lookup for reads, writes and deletions alike; createObjectFrom then
 * runs it again with Write.
 */
#include "store/object_key.h"

#include <cerrno>

#include "util/format.h"
#include "util/strings.h"

namespace hollin::store {

Status validateObjectKey(std::string_view key, KeyUse use) {
  if (key.empty()) {
    return fail("Object keys must not be empty", EINVAL);
  }
  if (key.size() > kMaxKeyBytes) {
    return fail(
        util::formatText("Your key is too long: %d bytes, at most %d are allowed",
                         static_cast<int64_t>(key.size()), static_cast<int64_t>(kMaxKeyBytes)),
        ENAMETOOLONG);
  }
  // System calls end a path at the first NUL, so the rest of the key would be lost and two keys
  // could share one file.
  if (key.find('\0') != std::string_view::npos) {
    return fail("Object keys must not contain NUL bytes", EINVAL);
  }
  if (key.front() == '/') {
    return fail(util::formatText("Object key %q begins with \"/\": keys are kept as paths, "
                                 "whose parts must not be empty",
                                 key),
                EINVAL);
  }
  // One trailing slash marks a folder key; every part before it is a name of its own.
  const std::string_view names = key.ends_with('/') ? key.substr(0, key.size() - 1) : key;
  size_t start = 0;
  for (;;) {
    // The last part has no slash after it, so npos is clamped to the length. For "a//", names is
    // "a/": the parts are "a" and then, with start and end both 2, an empty one, which is refused.
    const size_t end = std::min(names.find('/', start), names.size());
    const std::string_view part = names.substr(start, end - start);
    if (part.empty()) {
      return fail(util::formatText("Object key %q has an empty part between two slashes: keys "
                                   "are kept as paths, whose parts must not be empty",
                                   key),
                  EINVAL);
    }
    if (part == "." || part == "..") {
      return fail(util::formatText("Object key %q has a part %q: keys are kept as paths, in "
                                   "which such a part would name another key",
                                   key, part),
                  EINVAL);
    }
    if (part.size() > kMaxKeyNameBytes) {
      return fail(util::formatText("Your key is too long: one part between slashes has %d "
                                   "bytes, at most %d are allowed",
                                   static_cast<int64_t>(part.size()),
                                   static_cast<int64_t>(kMaxKeyNameBytes)),
                  ENAMETOOLONG);
    }
    if (end == names.size()) {
      break;
    }
    start = end + 1;
  }
  // After buildObjectPath has accepted a key, this is the only check that can still refuse it.
  if (use == KeyUse::Write && !util::isValidUtf8(key)) {
    return fail("Object keys must be valid UTF-8", EILSEQ);
  }
  return {};
}

}  // namespace hollin::store
