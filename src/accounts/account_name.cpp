#include "accounts/account_name.h"

#include <algorithm>
#include <cerrno>

#include "util/format.h"

namespace hollin::accounts {
namespace {

// Why access cannot name an account; empty when it can.
std::string_view refusalReason(std::string_view access) {
  if (access.empty()) {
    return "is empty";
  }
  if (access == "." || access == "..") {
    return "would name the store's own folder or the one above it";
  }
  if (access.front() == '.') {
    return "begins with \".\", as the store's temporary files do";
  }
  if (access.find('/') != std::string_view::npos) {
    return "contains \"/\"";
  }
  const bool hasControl = std::any_of(access.begin(), access.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
  if (hasControl) {
    return "contains a NUL or another control character";
  }
  if (std::find(kReservedAccountNames.begin(), kReservedAccountNames.end(), access) !=
      kReservedAccountNames.end()) {
    return "is a name the store uses for itself";
  }
  return {};
}

}  // namespace

Status validateAccountName(std::string_view access) {
  if (const std::string_view reason = refusalReason(access); !reason.empty()) {
    return fail(util::formatText("The access key %q cannot name an account: it %s", access, reason),
                EINVAL);
  }
  return {};
}

Status validateCredentialRecords(const util::Json& all, std::string_view path) {
  if (!all.is_object()) {
    return {};
  }
  for (const auto& [key, record] : all.items()) {
    const std::string access = util::jsonString(record, "access");
    if (access.empty()) {
      continue;
    }
    if (const std::string_view reason = refusalReason(access); !reason.empty()) {
      return fail(util::formatText(
                      "The credential file %s cannot be used: the account filed under \"%s\" has "
                      "the access key %q, which %s. Remove that account with \"hollin account "
                      "revoke\" and its access and secret keys as the file holds them, or delete "
                      "the member \"%s\" from the file; nothing uses the file until then",
                      path, key, access, reason, key),
                  EINVAL);
    }
  }
  return {};
}

}  // namespace hollin::accounts
