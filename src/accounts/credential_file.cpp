#include "accounts/credential_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "accounts/account_name.h"
#include "store/store_setup.h"
#include "util/atomic_file.h"
#include "util/digest.h"
#include "util/format.h"
#include "util/unique_fd.h"

namespace hollin::accounts {
namespace {

constexpr mode_t kCredentialFileMode = 0600;

Result<std::string> readWholeFile(const std::string& path) {
  const util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::unexpected(errorFromErrno(errno, "open " + path));
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errorFromErrno(errno, "read " + path));
    }
    if (n == 0) {
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// The file's records as written, without the check of their access keys.
Result<util::Json> loadAllCredsAsWritten(const store::StoreSource& source) {
  const std::string path = credentialFilePath(source);
  auto text = readWholeFile(path);
  if (!text) {
    return std::unexpected(text.error());
  }
  auto parsed = util::parseJson(*text);
  if (!parsed) {
    return fail(util::formatText("decode %s: %s", path, parsed.error().message));
  }
  if (!parsed->is_object()) {
    return fail(util::formatText("decode %s: the file does not hold a JSON object", path));
  }
  return std::move(*parsed);
}

}  // namespace

std::string deriveHollinKey(std::string_view access, std::string_view secret) {
  const char lengthByte = static_cast<char>(access.size() & 0xFF);
  std::string message;
  message.reserve(1 + access.size() + secret.size());
  message += lengthByte;
  message += access;
  message += secret;
  return util::getSha256HexString(message);
}

bool isMissingFileError(const Error& err) { return err.code == ENOENT; }

Result<util::Json> queryLoadAllCreds(const store::StoreSource& source) {
  auto all = loadAllCredsAsWritten(source);
  if (!all) {
    return all;
  }
  if (auto usable = validateCredentialRecords(*all, credentialFilePath(source)); !usable) {
    return std::unexpected(usable.error());
  }
  return all;
}

Status queryStoreAllCreds(const store::StoreSource& source, const util::Json& all) {
  return util::replaceFileAtomically(credentialFilePath(source), util::dumpJson(all),
                                     {.mode = kCredentialFileMode, .exactMode = true});
}

Result<LoadedRecord> queryLoadCredentials(const store::StoreSource& source, std::string_view key) {
  auto all = queryLoadAllCreds(source);
  if (!all) {
    return std::unexpected(all.error());
  }
  auto it = all->find(key);
  if (it == all->end() || !it->is_object()) {
    return fail(util::formatText("Could not find key \"%s\" in credentials store", key));
  }
  LoadedRecord loaded{*it, std::move(*all)};
  return loaded;
}

Status updateAllCreds(const store::StoreSource& source, bool allowMissing,
                      const std::function<Status(util::Json& all)>& change, NameCheck check) {
  util::Json all = util::Json::object();
  auto loaded =
      check == NameCheck::Refuse ? queryLoadAllCreds(source) : loadAllCredsAsWritten(source);
  if (loaded) {
    all = std::move(*loaded);
  } else if (!allowMissing || !isMissingFileError(loaded.error())) {
    if (!allowMissing) {
      return std::unexpected(loaded.error());
    }
    return fail(
        util::formatText("The credential file %s was left unchanged, as it cannot be "
                         "read: %s",
                         credentialFilePath(source), loaded.error().message));
  }
  if (auto changed = change(all); !changed) {
    return changed;
  }
  return queryStoreAllCreds(source, all);
}

Status queryStoreCredentials(const store::StoreSource& source, std::string_view key,
                             const util::Json& record) {
  return updateAllCreds(source, true, [&](util::Json& all) -> Status {
    all[std::string(key)] = record;
    return {};
  });
}

Status queryRemoveKey(const store::StoreSource& source, std::string_view key) {
  // The way to repair a file that holds an unusable account, so it must not refuse one.
  return updateAllCreds(
      source, false,
      [&](util::Json& all) -> Status {
        all.erase(std::string(key));
        return {};
      },
      NameCheck::Allow);
}

}  // namespace hollin::accounts
