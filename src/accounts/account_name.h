// Which access keys can name an account. The access key is the name of the account's folder
// (or dataset) beside the credential file, so it must be one plain path component that the
// store does not use for itself. Pure functions; safe from any thread.
#pragma once

#include <array>
#include <string_view>

#include "store/store_setup.h"
#include "util/error.h"
#include "util/json.h"

namespace hollin::accounts {

// Names the store keeps for its own entries: the credential file beside the account folders,
// and the staging and multipart folders and the CORS record inside a bucket.
inline constexpr std::array<std::string_view, 4> kReservedAccountNames = {
    store::kCredentialFileName, "staging", "tmp_multi", "hollin-cors.json"};

// Fails (EINVAL) with "The access key %q cannot name an account: it ..." and the reason when
// access is empty, "." or "..", begins with "." (the store's temporary files do), holds "/",
// a NUL or another control character, or is one of kReservedAccountNames.
Status validateAccountName(std::string_view access);

// Fails when a record of the credential file's contents `all` (found at path) has an access
// key validateAccountName refuses; the message names the file, the record's credential key,
// the reason and how to repair the file. Records that are not objects or have no access text
// are left to the checks of their readers.
Status validateCredentialRecords(const util::Json& all, std::string_view path);

}  // namespace hollin::accounts
