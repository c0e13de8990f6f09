// The credential file "hollin-keys.json": its place in the store, the credential key that
// files each account record, and whole-file reads and writes. No caching and no locks: every
// call reads the file afresh; writes replace it atomically with bits 0600.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "store/store_setup.h"
#include "store/store_source.h"
#include "util/error.h"
#include "util/json.h"

namespace hollin::accounts {

using store::kCredentialFileName;

// The file's path: the store root joined with "hollin" and "hollin-keys.json", with "/" in
// front in pool mode (pool P gives /P/hollin/hollin-keys.json). One definition, in store.
using store::credentialFilePath;

// The key a record is filed under: lower-case hex SHA-256 of one byte holding the access
// key's length modulo 256, the access key's bytes and the secret's bytes.
std::string deriveHollinKey(std::string_view access, std::string_view secret);

// True when a load failed only because the file does not exist yet.
bool isMissingFileError(const Error& err);

// Reads and decodes the whole file into a JSON object (credential key to record). A missing
// file fails with code ENOENT ("open <path>: No such file or directory"); an unreadable file,
// text that is not JSON, or JSON that is not an object fails with a message naming the path;
// so does a file holding an access key that cannot name an account (validateCredentialRecords).
Result<util::Json> queryLoadAllCreds(const store::StoreSource& source);

// Writes the whole dictionary compactly, members in ascending byte order, replacing the file
// atomically (bits 0600). Requires: all is a JSON object.
Status queryStoreAllCreds(const store::StoreSource& source, const util::Json& all);

// The record filed under key and the dictionary of all records.
struct LoadedRecord {
  util::Json record;
  util::Json all;
};

// Loads all records and picks the one under key. A read error is passed on; a missing member
// or one that is not an object fails with "Could not find key \"<key>\" in credentials store".
Result<LoadedRecord> queryLoadCredentials(const store::StoreSource& source, std::string_view key);

// Files record under key, replacing any earlier record wholly. A missing file starts an
// empty dictionary; a file that exists but cannot be read or decoded is left untouched and
// the call fails naming it, so no record is ever lost to a rewrite.
Status queryStoreCredentials(const store::StoreSource& source, std::string_view key,
                             const util::Json& record);

// Removes the record under key (a missing member is no error), also from a file holding an
// access key that cannot name an account: this is how such a file is repaired. Any read
// error, including a missing file, is returned and nothing is written.
Status queryRemoveKey(const store::StoreSource& source, std::string_view key);

// Whether a load refuses a file holding an access key that cannot name an account.
enum class NameCheck { Refuse, Allow };

// Loads all records (a missing file gives an empty dictionary when allowMissing), lets change
// edit them, and writes the result when change succeeds. The building block of the calls
// above; a failed load or change writes nothing.
Status updateAllCreds(const store::StoreSource& source, bool allowMissing,
                      const std::function<Status(util::Json& all)>& change,
                      NameCheck check = NameCheck::Refuse);

}  // namespace hollin::accounts
