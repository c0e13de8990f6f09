// Account records: between the credential file's record dictionaries and LarderAccess, and
// the look-ups, changes and revocations the administration commands make. Every call reads
// the credential file afresh; no shared state, safe from any thread (concurrent writers race
// and the last replacement wins).
#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/larder_access.h"
#include "store/store_source.h"
#include "util/error.h"
#include "util/json.h"

namespace hollin::accounts {

// The options of "account create" and "account update", which are also the names that
// "account inherit" can clear.
inline constexpr std::array<std::string_view, 12> kAccountOptionNames = {
    "access",    "secret",       "proxy-url",   "proxy-access", "proxy-secret", "log-errors",
    "log-infos", "log-requests", "log-s3-data", "log-debug",    "readonly",     "bucket-deletion"};

// Applies a record dictionary to an account. With existing, the dictionary's "access" and
// "secret" must be non-empty strings equal to access and secret, else it fails with "Access
// and secret keys inside this credential do not match the keys used to look up the
// credential"; the result is existing updated. Without, it starts from a new account holding
// access and secret. A "proxy" object replaces the proxy; "publications" elements with a
// non-empty "web-folder" are appended; non-empty log targets replace theirs; "readonly" and
// "bucket-deletion" set their flags when true or "true" and never clear them. Members of the
// wrong type count as absent.
Result<LarderAccess> parseAccountParams(const LarderAccess* existing, std::string_view access,
                                        std::string_view secret, const util::Json& record);

// The record dictionary of an account: "access", "secret", "proxy" when it has a URL (with
// "access" and "secret" when not empty), the non-empty log targets, and "readonly" and
// "bucket-deletion" as true when set. Publications are left out.
util::Json extractParamsFromCreds(const LarderAccess& account);

struct LoadedAccount {
  LarderAccess account;
  util::Json all;   // every record of the file
  std::string key;  // the credential key the account is filed under
};

// Loads the account of access and secret; an empty secret is looked up with lookupSecretKey.
// Fails with the look-up's or the file's error, or "Could not find key ...".
Result<LoadedAccount> loadCredentials(const store::StoreSource& source, std::string_view access,
                                      std::string_view secret);

// Files the account under deriveHollinKey(access, secret) with the record dictionary of
// extractParamsFromCreds, keeping the "publications" of the record stored there before.
// Refuses an access key that cannot name an account (validateAccountName).
Status storeCredentials(const store::StoreSource& source, std::string_view access,
                        std::string_view secret, LarderAccess account);

// Removes the account's record; its datasets stay. An empty secret fails with "Secret key
// must be provided when revoking a credential". A record that does not exist is no error.
Status revokeCredentials(const store::StoreSource& source, std::string_view access,
                         std::string_view secret);

// Clears the named options of an account ("_" in a name reads as "-"): "proxy-url" removes
// the proxy, "proxy-access" and "proxy-secret" remove those members of it, any other option
// name removes its member. Unknown names fail with "Unrecognised properties:\n" and the names
// as typed, one a line; "access" and "secret" are refused, since a record without them is
// unusable. On any failure nothing is written.
Status inheritCredsProperties(const store::StoreSource& source, std::string_view access,
                              std::string_view secret, const std::vector<std::string>& names);

// The one secret filed for access. Fails with "Since more than one credential exists under
// the access name \"<access>\", a --secret must be provided" or "Could not find credential
// with access name \"<access>\"", or with the file's error when it exists but is unusable.
Result<std::string> lookupSecretKey(const store::StoreSource& source, std::string_view access);

// Whether any record of the file has the access key access; false without a file. Fails when
// the file exists but cannot be used.
Result<bool> accountExists(const store::StoreSource& source, std::string_view access);

struct CredentialListing {
  util::Json records;                 // credential key to record
  std::set<std::string> memberNames;  // every member name used by any object record
};

// All records and their member names; nothing when the file does not exist yet. A file that
// exists but cannot be read or decoded is an error (rather than an empty listing).
Result<std::optional<CredentialListing>> listAllCredentials(const store::StoreSource& source);

// "Could not find credentials for this account", followed by ".\n", the inner message and "."
// when inner is given.
Error makeCredentialError(const std::optional<Error>& inner);

}  // namespace hollin::accounts
