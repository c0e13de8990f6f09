#include "cli/account_command.h"

#include <iostream>
#include <map>
#include <vector>

#include "accounts/account_name.h"
#include "accounts/account_records.h"
#include "accounts/secret_key.h"
#include "cli/profiles.h"
#include "cli/result_printing.h"
#include "cli/secret_input.h"
#include "store/datasets.h"
#include "store/store_setup.h"
#include "util/format.h"
#include "util/params.h"
#include "util/strings.h"

namespace hollin::cli {
namespace {

constexpr size_t kSummaryLimit = 21;
// With the three dots added, a cut text is 17 + 3 = 20 characters, one below the limit, so no
// summary is longer than 20.
constexpr size_t kSummaryKeep = 17;

// A JSON value in its default text form, as a table cell shows it.
std::string valueText(const util::Json& value) {
  // Arrays and objects recurse, so {"a":true,"b":[1,null]} becomes map[a:true b:[1 <nil>]].
  // Strings are returned without the quotes dump() would add; numbers fall through to dump().
  switch (value.type()) {
    case util::Json::value_t::string:
      return value.get<std::string>();
    case util::Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case util::Json::value_t::null:
      return "<nil>";
    case util::Json::value_t::array: {
      std::vector<std::string> items;
      for (const util::Json& item : value) {
        items.push_back(valueText(item));
      }
      return "[" + util::join(items, " ") + "]";
    }
    case util::Json::value_t::object: {
      std::vector<std::string> items;
      for (const auto& [key, item] : value.items()) {
        items.push_back(key + ":" + valueText(item));
      }
      return "map[" + util::join(items, " ") + "]";
    }
    default:
      return value.dump();
  }
}

// The profile of a new account is named after the last component of the store's source.
std::string profileBaseName(std::string source) {
  // Trailing slashes go first, or "/srv/data/" would yield an empty name; it gives "data", and
  // "tank/media" gives "media". The size check leaves a lone "/" standing.
  while (source.size() > 1 && source.back() == '/') {
    source.pop_back();
  }
  if (source == "/") {
    return source;
  }
  const size_t slash = source.rfind('/');
  return slash == std::string::npos ? source : source.substr(slash + 1);
}

void printAccount(std::ostream& output, const accounts::LarderAccess& account, bool json) {
  util::Json record = accounts::extractParamsFromCreds(account);
  // The contains() test matters because operator[] on a missing key would insert a null member
  // into the printed record. JSON output keeps the proxy as a full object.
  if (!json && record.contains("proxy")) {
    record["proxy"] = summarizeRemote(record["proxy"]);
  }
  writeResult(output, record, json);
}

Status listAccounts(const store::StoreSource& source, std::ostream& output, bool json) {
  auto listing = accounts::listAllCredentials(source);
  if (!listing) {
    return std::unexpected(listing.error());
  }
  if (!*listing) {
    // No credential file yet: no accounts.
    if (json) {
      writeResult(output, util::Json::object(), true);
    } else {
      output << makeCredentialsTable(util::Json::object(), {});
    }
    return {};
  }
  if (json) {
    writeResult(output, (*listing)->records, true);
  } else {
    output << makeCredentialsTable((*listing)->records, (*listing)->memberNames);
  }
  return {};
}

Status createOrUpdate(const store::AdminSource& admin, const Command& sub,
                      const util::ParamsMap& params, std::ostream& output, bool json) {
  const bool creating = sub.name == "create";
  const std::string access = util::optionValue(params, "access");
  std::string secret = util::optionValue(params, "secret");

  // The record holds only the options given, as texts under their option names.
  util::Json record = util::Json::object();
  for (const Param& field : g_accountCreateUpdateFields) {
    std::string value = util::optionValue(params, field.name);
    if (!value.empty()) {
      record[field.name] = std::move(value);
    }
  }

  // An empty secret finds the account by its access key alone.
  auto loaded = accounts::loadCredentials(admin.source, access, secret);

  accounts::LarderAccess account;
  const bool addingSecret = creating && util::optionValue(params, "add-secret") == "true";
  if (creating) {
    if (auto valid = accounts::validateAccountName(access); !valid) {
      return valid;
    }
    if (!secret.empty() && loaded) {
      return fail("Could not create credentials for this account, as they already exist");
    }
    // A further secret of an account is a further way into all of its data: only on request.
    auto exists = accounts::accountExists(admin.source, access);
    if (!exists) {
      return std::unexpected(exists.error());
    }
    if (*exists && !addingSecret) {
      return fail(util::formatText(
          "Could not create the account \"%s\", as it already exists. To give it a further "
          "secret key, add --add-secret",
          access));
    }
    if (!*exists && addingSecret) {
      return fail(util::formatText(
          "Could not add a secret key to the account \"%s\", as there is no such account", access));
    }
    if (auto dataset = store::maybeCreateAccountDataset(admin.source, access, ""); !dataset) {
      return std::unexpected(dataset.error());
    }
    if (secret.empty()) {
      auto generated = accounts::makeSecretKey();
      if (!generated) {
        return std::unexpected(generated.error());
      }
      secret = std::move(*generated);
      record["secret"] = secret;
    }
    account.access = access;
    account.secret = secret;
  } else {
    // An update keeps the stored secret.
    if (!loaded) {
      return std::unexpected(accounts::makeCredentialError(loaded.error()));
    }
    account = std::move(loaded->account);
    secret = account.secret;
    record["secret"] = secret;
  }

  // A proxy is only replaced when a URL is given.
  if (const std::string url = util::optionValue(params, "proxy-url"); !url.empty()) {
    util::Json proxy = {{"url", url}};
    if (std::string proxyAccess = util::optionValue(params, "proxy-access"); !proxyAccess.empty()) {
      proxy["access"] = std::move(proxyAccess);
    }
    if (std::string proxySecret = util::optionValue(params, "proxy-secret"); !proxySecret.empty()) {
      proxy["secret"] = std::move(proxySecret);
    }
    record["proxy"] = std::move(proxy);
  }

  // Applied over the stored account, so stored publications stay.
  auto applied = accounts::parseAccountParams(&account, access, secret, record);
  if (!applied) {
    return std::unexpected(applied.error());
  }
  if (auto stored = accounts::storeCredentials(admin.source, access, secret, *applied); !stored) {
    return stored;
  }

  printAccount(output, *applied, json);

  // A profile for the new account is a convenience: failing to write it does not fail the
  // command. A further secret leaves the account's profile as it was.
  if (creating && !addingSecret) {
    const std::string name =
        profileBaseName(admin.pool.empty() ? admin.folder : admin.pool) + "-" + access;
    if (setProfile(name, admin.pool, admin.folder, "", access, secret) && !json) {
      std::cout << "\nCreated profile " << name << "\n";
    }
  }
  return {};
}

}  // namespace

std::string summarizeRemote(const util::Json& proxy) {
  const std::string url = util::jsonString(proxy, "url");
  if (url.empty()) {
    return {};
  }
  std::string summary =
      url + " " + util::jsonString(proxy, "access") + " " + util::jsonString(proxy, "secret");
  if (summary.size() >= kSummaryLimit) {
    summary = summary.substr(0, kSummaryKeep) + "...";
  }
  return summary;
}

std::string makeCredentialsTable(const util::Json& records,
                                 const std::set<std::string>& memberNames) {
  std::vector<std::string> columns;
  // These two lead because the set's byte order would put names such as "log-errors" between them.
  for (const char* first : {"access", "secret"}) {
    if (memberNames.contains(first)) {
      columns.emplace_back(first);
    }
  }
  for (const std::string& name : memberNames) {
    if (name != "access" && name != "secret" && name != "publications") {
      columns.push_back(name);
    }
  }
  std::vector<std::string> headers;
  for (const std::string& column : columns) {
    headers.push_back(util::toUpper(column));
  }
  std::map<std::string, std::vector<std::string>> rows;
  for (const auto& [key, record] : records.items()) {
    std::vector<std::string> cells;
    for (const std::string& column : columns) {
      auto it = record.is_object() ? record.find(column) : record.end();
      // A record that is not an object, or lacks the member, still gets an empty cell, so later
      // cells stay under their headers.
      if (!record.is_object() || it == record.end()) {
        cells.emplace_back();
      } else if (column == "proxy") {
        cells.push_back(summarizeRemote(*it));
      } else {
        cells.push_back(valueText(*it));
      }
    }
    rows.emplace(key, std::move(cells));
  }
  return makeTableFromStringRecords(headers, rows, 0);
}

Status handleAccount(const Command& sub, util::ParamsMap& params, util::ListParamsMap& lists,
                     std::ostream& output, bool json) {
  auto admin = store::getAdminSource(params, std::cout);
  if (!admin) {
    return std::unexpected(admin.error());
  }
  if (sub.name == "list") {
    return listAccounts(admin->source, output, json);
  }
  if (auto given = readGivenSecrets(params); !given) {
    return given;
  }
  const std::string access = util::optionValue(params, "access");
  const std::string secret = util::optionValue(params, "secret");
  if (access.empty()) {
    return fail("Access key was not provided");
  }

  if (sub.name == "create" || sub.name == "update") {
    return createOrUpdate(*admin, sub, params, output, json);
  }
  if (sub.name == "inherit") {
    auto names = lists.find("properties");
    const std::vector<std::string> none;
    if (auto cleared = accounts::inheritCredsProperties(
            admin->source, access, secret, names == lists.end() ? none : names->second);
        !cleared) {
      return cleared;
    }
    auto loaded = accounts::loadCredentials(admin->source, access, secret);
    if (!loaded) {
      return std::unexpected(loaded.error());
    }
    printAccount(output, loaded->account, json);
    return {};
  }
  if (sub.name == "get") {
    auto loaded = accounts::loadCredentials(admin->source, access, secret);
    if (!loaded) {
      return std::unexpected(accounts::makeCredentialError(loaded.error()));
    }
    printAccount(output, loaded->account, json);
    return {};
  }
  if (sub.name == "revoke") {
    return accounts::revokeCredentials(admin->source, access, secret);
  }
  return fail("Unrecognised sub-command \"" + sub.name + "\"");
}

}  // namespace hollin::cli
