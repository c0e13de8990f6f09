#include "accounts/account_records.h"

#include <algorithm>
#include <utility>

#include "accounts/account_name.h"
#include "accounts/credential_file.h"
#include "util/format.h"
#include "util/strings.h"

namespace hollin::accounts {
namespace {

struct LogMember {
  std::string_view name;
  std::string LarderAccess::*field;
};

constexpr LogMember kLogMembers[] = {
    {"log-errors", &LarderAccess::errorsLog},     {"log-infos", &LarderAccess::infosLog},
    {"log-requests", &LarderAccess::requestsLog}, {"log-s3-data", &LarderAccess::s3DataLog},
    {"log-debug", &LarderAccess::debugLog},
};

bool isTrueFlag(const util::Json& record, std::string_view name) {
  auto it = record.find(name);
  if (it == record.end()) {
    return false;
  }
  return (it->is_boolean() && it->get<bool>()) ||
         (it->is_string() && it->get_ref<const std::string&>() == "true");
}

// A member that must be a non-empty string; empty when it is not.
std::string nonEmptyString(const util::Json& record, std::string_view name) {
  return util::jsonString(record, name);
}

}  // namespace

Result<LarderAccess> parseAccountParams(const LarderAccess* existing, std::string_view access,
                                        std::string_view secret, const util::Json& record) {
  // The keys inside a record must be the ones it was looked up with.
  LarderAccess account;
  if (existing != nullptr) {
    const std::string recordAccess = nonEmptyString(record, "access");
    const std::string recordSecret = nonEmptyString(record, "secret");
    if (recordAccess.empty() || recordAccess != access || recordSecret.empty() ||
        recordSecret != secret) {
      return fail(
          "Access and secret keys inside this credential do not match the keys used to look "
          "up the credential");
    }
    account = *existing;
  } else {
    account.access = std::string(access);
    account.secret = std::string(secret);
  }
  if (!record.is_object()) {
    return account;
  }

  if (auto proxy = record.find("proxy"); proxy != record.end() && proxy->is_object()) {
    account.proxy.url = util::jsonString(*proxy, "url");
    account.proxy.access = util::jsonString(*proxy, "access");
    account.proxy.secret = util::jsonString(*proxy, "secret");
  }

  // Publications, each reached through the proxy when there is one.
  if (auto list = record.find("publications"); list != record.end() && list->is_array()) {
    for (const util::Json& element : *list) {
      if (!element.is_object()) {
        continue;
      }
      Publication publication;
      publication.webFolder = util::jsonString(element, "web-folder");
      if (publication.webFolder.empty()) {
        continue;
      }
      publication.root = util::jsonString(element, "path");
      if (publication.root == "/") {
        publication.root.clear();
      }
      publication.bucket = util::jsonString(element, "bucket");
      if (!account.proxy.url.empty()) {
        publication.remote = account.proxy;
      } else {
        publication.remote = Remote{"", account.access, account.secret};
      }
      account.publications.push_back(std::move(publication));
    }
  }

  // Log targets: an empty one leaves the old target.
  for (const LogMember& member : kLogMembers) {
    std::string target = util::jsonString(record, member.name);
    if (!target.empty()) {
      account.*member.field = std::move(target);
    }
  }

  // Flags are only ever set here; clearing is the "inherit" command's job.
  if (isTrueFlag(record, "readonly")) {
    account.readonly = true;
  }
  if (isTrueFlag(record, "bucket-deletion")) {
    account.allowBucketDeletion = true;
  }
  return account;
}

util::Json extractParamsFromCreds(const LarderAccess& account) {
  util::Json record = util::Json::object();
  record["access"] = account.access;
  record["secret"] = account.secret;
  if (!account.proxy.url.empty()) {
    util::Json proxy = util::Json::object();
    proxy["url"] = account.proxy.url;
    if (!account.proxy.access.empty()) {
      proxy["access"] = account.proxy.access;
    }
    if (!account.proxy.secret.empty()) {
      proxy["secret"] = account.proxy.secret;
    }
    record["proxy"] = std::move(proxy);
  }
  for (const LogMember& member : kLogMembers) {
    if (!(account.*member.field).empty()) {
      record[std::string(member.name)] = account.*member.field;
    }
  }
  if (account.readonly) {
    record["readonly"] = true;
  }
  if (account.allowBucketDeletion) {
    record["bucket-deletion"] = true;
  }
  return record;
}

Result<LoadedAccount> loadCredentials(const store::StoreSource& source, std::string_view access,
                                      std::string_view secret) {
  std::string foundSecret(secret);
  if (foundSecret.empty()) {
    auto looked = lookupSecretKey(source, access);
    if (!looked) {
      return std::unexpected(looked.error());
    }
    foundSecret = std::move(*looked);
  }
  std::string key = deriveHollinKey(access, foundSecret);
  auto loaded = queryLoadCredentials(source, key);
  if (!loaded) {
    return std::unexpected(loaded.error());
  }
  auto account = parseAccountParams(nullptr, access, foundSecret, loaded->record);
  if (!account) {
    return std::unexpected(account.error());
  }
  return LoadedAccount{std::move(*account), std::move(loaded->all), std::move(key)};
}

Status storeCredentials(const store::StoreSource& source, std::string_view access,
                        std::string_view secret, LarderAccess account) {
  if (auto valid = validateAccountName(access); !valid) {
    return valid;
  }
  account.access = std::string(access);
  account.secret = std::string(secret);
  util::Json record = extractParamsFromCreds(account);
  const std::string key = deriveHollinKey(access, secret);
  // One read and one write, so the publications carried over are the ones replaced.
  return updateAllCreds(source, true, [&](util::Json& all) -> Status {
    if (auto old = all.find(key); old != all.end() && old->is_object()) {
      if (auto publications = old->find("publications"); publications != old->end()) {
        record["publications"] = *publications;
      }
    }
    all[key] = std::move(record);
    return {};
  });
}

Status revokeCredentials(const store::StoreSource& source, std::string_view access,
                         std::string_view secret) {
  if (secret.empty()) {
    return fail("Secret key must be provided when revoking a credential");
  }
  return queryRemoveKey(source, deriveHollinKey(access, secret));
}

Status inheritCredsProperties(const store::StoreSource& source, std::string_view access,
                              std::string_view secret, const std::vector<std::string>& names) {
  std::string foundSecret(secret);
  if (foundSecret.empty()) {
    auto looked = lookupSecretKey(source, access);
    if (!looked) {
      return std::unexpected(looked.error());
    }
    foundSecret = std::move(*looked);
  }
  const std::string key = deriveHollinKey(access, foundSecret);
  return updateAllCreds(source, false, [&](util::Json& all) -> Status {
    auto record = all.find(key);
    if (record == all.end() || !record->is_object()) {
      return fail(util::formatText("Could not find key \"%s\" in credentials store", key));
    }
    std::vector<std::string> unrecognised;
    std::vector<std::string> refused;
    for (const std::string& typed : names) {
      const std::string name = util::replaceAll(typed, "_", "-");
      if (std::find(kAccountOptionNames.begin(), kAccountOptionNames.end(), name) ==
          kAccountOptionNames.end()) {
        unrecognised.push_back(typed);
      } else if (name == "access" || name == "secret") {
        refused.push_back(typed);
      } else if (name == "proxy-url") {
        record->erase("proxy");
      } else if (name == "proxy-access" || name == "proxy-secret") {
        auto proxy = record->find("proxy");
        if (proxy != record->end() && proxy->is_object()) {
          proxy->erase(name.substr(std::string_view("proxy-").size()));
        }
      } else {
        record->erase(name);
      }
    }
    if (!unrecognised.empty()) {
      return fail("Unrecognised properties:\n" + util::join(unrecognised, "\n"));
    }
    if (!refused.empty()) {
      return fail(util::formatText(
          "The property \"%s\" cannot be cleared: an account must keep its access and secret "
          "keys",
          refused.front()));
    }
    return {};
  });
}

Result<std::string> lookupSecretKey(const store::StoreSource& source, std::string_view access) {
  auto listing = listAllCredentials(source);
  if (!listing) {
    return std::unexpected(listing.error());
  }
  std::string found;
  bool haveOne = false;
  if (*listing) {
    // Members come in ascending order of credential key.
    for (const auto& [key, record] : (*listing)->records.items()) {
      const std::string recordAccess = util::jsonString(record, "access");
      const std::string recordSecret = util::jsonString(record, "secret");
      if (recordAccess.empty() || recordAccess != access || recordSecret.empty()) {
        continue;
      }
      if (haveOne) {
        return fail(util::formatText(
            "Since more than one credential exists under the access name \"%s\", a --secret "
            "must be provided",
            access));
      }
      found = recordSecret;
      haveOne = true;
    }
  }
  if (!haveOne) {
    return fail(util::formatText("Could not find credential with access name \"%s\"", access));
  }
  return found;
}

Result<bool> accountExists(const store::StoreSource& source, std::string_view access) {
  auto listing = listAllCredentials(source);
  if (!listing) {
    return std::unexpected(listing.error());
  }
  if (!*listing) {
    return false;
  }
  for (const auto& [key, record] : (*listing)->records.items()) {
    if (util::jsonString(record, "access") == access) {
      return true;
    }
  }
  return false;
}

Result<std::optional<CredentialListing>> listAllCredentials(const store::StoreSource& source) {
  auto all = queryLoadAllCreds(source);
  if (!all) {
    if (isMissingFileError(all.error())) {
      return std::optional<CredentialListing>();
    }
    return std::unexpected(all.error());
  }
  CredentialListing listing;
  for (const auto& [key, record] : all->items()) {
    if (record.is_object()) {
      for (const auto& [name, value] : record.items()) {
        listing.memberNames.insert(name);
      }
    }
  }
  listing.records = std::move(*all);
  return std::optional<CredentialListing>(std::move(listing));
}

Error makeCredentialError(const std::optional<Error>& inner) {
  std::string message = "Could not find credentials for this account";
  if (inner) {
    message += ".\n" + inner->message + ".";
  }
  return Error{0, std::move(message)};
}

}  // namespace hollin::accounts
