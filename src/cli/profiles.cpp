/*
 * Keeps named profiles as members of one JSON object on disk. Operations on the file resolve its
 * path, read it whole and decode it; a change is made on the decoded tree, which is then written
 * back whole, so members this code does not know survive. A missing file means an empty
 * configuration to setProfile, nothing to do to removeProfile, and an error to getProfile and
 * listProfiles. No state is kept between calls.
 */
#include "cli/profiles.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli/result_printing.h"
#include "util/atomic_file.h"
#include "util/format.h"
#include "util/unique_fd.h"

namespace hollin::cli {
namespace {

constexpr std::string_view kConfigFileName = "quenwell-s3.json";

// Adds a slash only when one is needed: "/a" and "/a/" both give "/a/x" for the name "x", and an
// empty dir gives just "x".
std::string joinPath(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.empty() && path.back() != '/') {
    path += '/';
  }
  path += name;
  return path;
}

// The whole file, or the errno error of opening or reading it (code = errno).
Result<std::string> readWholeFile(const std::string& path) {
  const util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::unexpected(errorFromErrno(errno, "open " + path));
  }
  std::string data;
  char buf[16384];
  // A read may return less than the buffer holds, so only a result of 0 marks the end of the file.
  // An interrupted read has delivered nothing and is simply repeated.
  for (;;) {
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errorFromErrno(errno, "read " + path));
    }
    if (got == 0) {
      return data;
    }
    data.append(buf, static_cast<size_t>(got));
  }
}

// Lets a JSON null through because callers differ on it: setProfile starts from an empty object,
// while loadConfig and removeProfile report an error.
Result<util::Json> decodeConfig(const std::string& path, const std::string& text) {
  auto config = util::parseJson(text);
  if (!config) {
    return std::unexpected(config.error());
  }
  if (!config->is_null() && !config->is_object()) {
    return fail(util::formatText("The configuration file %s does not hold a JSON object", path));
  }
  return config;
}

// Replaces the file whole, private to its owner, so a crash never leaves a half-written file
// of secrets behind.
Status writeConfigFile(const std::string& path, const util::Json& config) {
  std::string text;
  try {
    // The text is complete before the file is touched, so a value that cannot be encoded leaves
    // the old file as it was.
    text = util::dumpJson(config);
  } catch (const std::exception& e) {
    return fail(std::string("encode configuration: ") + e.what());
  }
  return util::replaceFileAtomically(path, text, {.mode = 0600, .exactMode = true});
}

Profile profileFrom(const util::Json& object) {
  return Profile{util::jsonString(object, "type"), util::jsonString(object, "source"),
                 util::jsonString(object, "access"), util::jsonString(object, "secret")};
}

}  // namespace

std::string getConfigFilePath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A variable that is set but empty counts as unset.
  if (xdg != nullptr && *xdg != '\0') {
    return joinPath(xdg, kConfigFileName);
  }
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home = env;
  } else if (char cwd[PATH_MAX]; ::getcwd(cwd, sizeof cwd) != nullptr) {
    home = cwd;
  } else {
    home = "/tmp";
  }
  // mkdir makes only this last level, so the home directory itself must already exist.
  const std::string dir = joinPath(home, ".config");
  ::mkdir(dir.c_str(), 0700);  // failure shows up when the file is used
  return joinPath(dir, kConfigFileName);
}

// The whole configuration file, decoded; a file holding null is an error.
Result<util::Json> loadConfig(const std::string& path) {
  auto text = readWholeFile(path);
  if (!text) {
    return std::unexpected(text.error());
  }
  auto config = decodeConfig(path, *text);
  if (!config) {
    return std::unexpected(config.error());
  }
  if (config->is_null()) {
    return fail("config was nil");
  }
  return config;
}

Result<Profile> getProfile(std::string_view name) {
  const std::string path = getConfigFilePath();
  auto config = loadConfig(path);
  if (!config) {
    return std::unexpected(config.error());
  }
  auto member = config->find(name);
  // A member with the right name that is not an object is reported as not found.
  if (member == config->end() || !member->is_object()) {
    return fail(util::formatText("Could not find \"%s\" in config %s", name, path));
  }
  Profile profile = profileFrom(*member);
  // Only type and source are required; a profile without access or secret is still returned.
  if (profile.kind.empty() || profile.source.empty()) {
    return fail(util::formatText("Profile \"%s\" does not contain a type, source or a key", name));
  }
  return profile;
}

Status setProfile(std::string_view name, std::string_view pool, std::string_view folder,
                  std::string_view remote, std::string_view access, std::string_view secret) {
  // The source kind is the first option given.
  std::string kind;
  std::string source;
  // When none of the three is given, kind stays empty, which further down means that the stored
  // type and source are kept.
  if (!pool.empty()) {
    kind = "zpool";
    source = pool;
  } else if (!folder.empty()) {
    kind = "folder";
    source = folder;
  } else if (!remote.empty()) {
    kind = "remote";
    source = remote;
  }

  // Only a missing file starts an empty configuration; any other read failure would
  // otherwise overwrite profiles we could not see.
  const std::string path = getConfigFilePath();
  util::Json config = util::Json::object();
  if (auto text = readWholeFile(path); text) {
    auto decoded = decodeConfig(path, *text);
    if (!decoded) {
      return std::unexpected(decoded.error());
    }
    if (!decoded->is_null()) {
      config = std::move(*decoded);
    }
  } else if (text.error().code != ENOENT) {
    return std::unexpected(text.error());
  }

  const std::string key(name);
  auto existing = config.find(key);
  if (existing != config.end() && !existing->is_object()) {
    return fail("Existing configuration error: profile must be a key-value pair");
  }
  // An existing profile may be updated with keys alone, but a new one needs a source. Giving only
  // a secret works for a stored name and fails here for an unknown one.
  if (existing == config.end() && kind.empty()) {
    return fail("At least one of --zpool, --folder or --remote must be provided");
  }

  // New members over the old ones; other members are kept.
  util::Json& profile = config[key];
  // Indexing adds a null member for a new name. An existing member is known to be an object from
  // the check above.
  if (profile.is_null()) {
    profile = util::Json::object();
  }
  // Type and source are written together, so a new source never ends up beside the type of the old
  // one.
  if (!kind.empty()) {
    profile["type"] = kind;
    profile["source"] = source;
  }
  // An empty value leaves the stored key alone, so this function can replace a key but not clear
  // it.
  if (!access.empty()) {
    profile["access"] = std::string(access);
  }
  if (!secret.empty()) {
    profile["secret"] = std::string(secret);
  }

  return writeConfigFile(path, config);
}

Result<util::Json> listProfiles() { return loadConfig(getConfigFilePath()); }

std::map<std::string, Profile> buildProfileList(const util::Json& config) {
  std::map<std::string, Profile> profiles;
  if (!config.is_object()) {
    return profiles;
  }
  for (const auto& [name, member] : config.items()) {
    // Applies the same conditions as getProfile but skips what fails them, so one bad entry does
    // not hide the others.
    if (!member.is_object()) {
      continue;
    }
    Profile profile = profileFrom(member);
    if (!profile.kind.empty() && !profile.source.empty()) {
      profiles.emplace(name, std::move(profile));
    }
  }
  return profiles;
}

Status removeProfile(std::string_view name) {
  const std::string path = getConfigFilePath();
  auto text = readWholeFile(path);
  if (!text) {
    // Nothing stored, nothing to remove. Other read failures are reported, not hidden.
    if (text.error().code == ENOENT) {
      return {};
    }
    return std::unexpected(text.error());
  }
  auto config = decodeConfig(path, *text);
  if (!config) {
    return std::unexpected(config.error());
  }
  if (config->is_null()) {
    return fail("config was nil");
  }
  // Erasing a name that is not there does nothing, and the file is then rewritten with the same
  // members.
  config->erase(std::string(name));
  return writeConfigFile(path, *config);
}

std::string makeProfileTable(const util::Json& config) {
  std::map<std::string, std::vector<std::string>> rows;
  for (const auto& [name, profile] : buildProfileList(config)) {
    // The cells must follow the order of the titles below. The name is also the row key, which
    // gives the sorting by name when the sorting column is -1.
    rows[name] = {name, profile.kind, profile.source, profile.access, profile.secret};
  }
  return makeTableFromStringRecords({"NAME", "TYPE", "SOURCE", "ACCESS", "SECRET"}, rows, -1);
}

}  // namespace hollin::cli
