// The client configuration file "quenwell-s3.json": named profiles of a data source and keys.
// The file holds secret keys: it is created 0600 and replaced atomically. Not safe against
// concurrent writers in other processes (the last rename wins).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace hollin::cli {

struct Profile {
  std::string kind;    // "zpool", "folder" or "remote": the option the source feeds
  std::string source;  // pool name, folder path or remote URL
  std::string access;  // empty when absent
  std::string secret;  // empty when absent
};

// $XDG_CONFIG_HOME/quenwell-s3.json when that is set and not empty (the directory is not
// created); otherwise $HOME/.config/quenwell-s3.json (HOME empty: the working directory, or
// /tmp), creating .config with mode 0700 when missing (a failure to create it is ignored).
std::string getConfigFilePath();

// Reads one usable profile; fails with the read or decoding error, "config was nil", "Could
// not find ..." or "Profile ... does not contain a type, source or a key".
Result<Profile> getProfile(std::string_view name);

// Creates or updates a profile. The source is the first non-empty of pool, folder, remote;
// access and secret are written when not empty; other members of an existing profile are kept.
Status setProfile(std::string_view name, std::string_view pool, std::string_view folder,
                  std::string_view remote, std::string_view access, std::string_view secret);

// The whole decoded file; fails with the read error (also for a missing file).
Result<util::Json> listProfiles();

// The usable profiles (string "type" and "source" not empty) of a decoded file.
std::map<std::string, Profile> buildProfileList(const util::Json& config);

// Removes a profile; a missing file or a missing name is no error.
Status removeProfile(std::string_view name);

// The NAME TYPE SOURCE ACCESS SECRET table of the usable profiles, sorted by name.
std::string makeProfileTable(const util::Json& config);

}  // namespace hollin::cli
