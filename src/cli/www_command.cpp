/*
 * Lists, shows, sets and removes the web folders that accounts publish under URL paths.
 * handlePublications opens the store, answers "list" at once, and for the other sub-commands loads
 * one account and normalizes the path before choosing the action. "get" reads the decoded account,
 * while "set" and "remove" edit the JSON document of all accounts in memory and then store it
 * whole. Paths are compared in normalized form, and "set" refuses a path that another account
 * already holds.
 */
#include "cli/www_command.h"

#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "accounts/account_records.h"
#include "accounts/credential_file.h"
#include "accounts/web_folder.h"
#include "cli/result_printing.h"
#include "cli/secret_input.h"
#include "store/store_setup.h"
#include "util/format.h"
#include "util/json.h"
#include "util/params.h"

namespace hollin::cli {
namespace {

namespace fs = std::filesystem;

// A member's text, empty when it is missing or not a text.
std::string textMember(const util::Json& object, std::string_view name) {
  // Records come from a stored file and may have any shape, so a wrong type reads as empty text
  // instead of throwing. Callers cannot tell a missing member from an empty one.
  if (!object.is_object()) {
    return {};
  }
  auto it = object.find(std::string(name));
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void writePublication(std::ostream& output, const std::string& access, const util::Json& element,
                      bool keepEmptyBucket, bool json) {
  util::Json printed = {{"access", access},
                        {"path", textMember(element, "path")},
                        {"web-folder", textMember(element, "web-folder")}};
  const std::string bucket = textMember(element, "bucket");
  // "set" passes true and so echoes an empty bucket; "get" passes false and leaves the member out.
  if (keepEmptyBucket || !bucket.empty()) {
    printed["bucket"] = bucket;
  }
  writeResult(output, printed, json);
}

Status listPublications(const store::AdminSource& admin, std::ostream& output, bool json) {
  std::vector<std::string> columns;
  util::Json list = listAllPublications(admin.source, columns);
  if (json) {
    writeResult(output, list, true);
  } else {
    output << makePublicationsTable(list, columns);
  }
  return {};
}

Status setPublication(const store::AdminSource& admin, accounts::LoadedAccount& loaded,
                      const std::string& path, const util::ParamsMap& params, std::ostream& output,
                      bool json) {
  // A missing option gives the empty text, which fails the absolute-path test as well.
  const std::string webFolder = util::optionValue(params, "web-folder");
  if (!webFolder.starts_with("/")) {
    return fail("--web-folder must be provided with an absolute path");
  }
  // Cleaning comes before validation so that the folder checked is exactly the text that is
  // stored.
  const std::string cleaned = cleanWebFolder(webFolder);
  // Serving the store would publish every account's objects and the credential file.
  if (auto valid = accounts::validateWebFolder(admin.source, cleaned); !valid) {
    return valid;
  }
  // This changes only the document in memory. Nothing is kept until the store call below succeeds,
  // and the result is printed after that.
  auto element = setPublicationConfig(loaded.all, loaded.key, path, cleaned,
                                      util::optionValue(params, "bucket"));
  if (!element) {
    return std::unexpected(element.error());
  }
  if (auto stored = accounts::queryStoreAllCreds(admin.source, loaded.all); !stored) {
    return stored;
  }
  writePublication(output, loaded.account.access, *element, true, json);
  return {};
}

}  // namespace

// Gives exactly one leading slash and no trailing one: "docs", "/docs/" and "//docs" all become
// "/docs". Both "" and "/" become "/". Slashes inside the path are kept, so "/a//b" stays
// different from "/a/b".
std::string normalizePublicationPath(std::string_view path) {
  while (!path.empty() && path.front() == '/') {
    path.remove_prefix(1);
  }
  while (!path.empty() && path.back() == '/') {
    path.remove_suffix(1);
  }
  return "/" + std::string(path);
}

std::string cleanWebFolder(std::string_view folder) {
  // Works on the text alone, without following symbolic links: "/srv/./www/../site/" becomes
  // "/srv/site/", and the loop then drops the last slash. The size test keeps the root folder "/"
  // from becoming empty.
  std::string cleaned = fs::path(folder).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') {
    cleaned.pop_back();
  }
  return cleaned;
}

// Adds or replaces one publication of the account `key` and returns the stored element. `path`
// must already be normalized, because only the stored side is normalized for the comparison. The
// scan covers every account before anything is changed, so a refusal leaves `all` as it was.
Result<util::Json> setPublicationConfig(util::Json& all, const std::string& key,
                                        const std::string& path, const std::string& webFolder,
                                        const std::string& bucket) {
  auto record = all.is_object() ? all.find(key) : all.end();
  if (!all.is_object() || record == all.end() || !record->is_object()) {
    return fail(util::formatText("Key %s was not found in Hollin account config", key));
  }
  // Index of the account's own entry for this path; -1 means there is none and the element is
  // appended.
  int position = -1;
  for (const auto& [otherKey, other] : all.items()) {
    if (!other.is_object()) {
      continue;
    }
    auto list = other.find("publications");
    if (list == other.end() || !list->is_array()) {
      continue;
    }
    for (size_t i = 0; i < list->size(); ++i) {
      if (normalizePublicationPath(textMember((*list)[i], "path")) != path) {
        continue;
      }
      // A path may belong to one account only, since it alone identifies the publication. A match
      // within the same account is an update instead.
      if (otherKey != key) {
        return fail(util::formatText(
            "Error: there already exists a publication with the path %s belonging to \"%s\"", path,
            textMember(other, "access")));
      }
      // The first match wins; a repeated entry later in the list is left as it is.
      if (position < 0) {
        position = static_cast<int>(i);
      }
    }
  }
  util::Json element = {{"path", path}, {"web-folder", webFolder}, {"bucket", bucket}};
  // operator[] creates the member as null when it is missing; that, or any other value that is not
  // an array, becomes an empty list.
  util::Json& list = (*record)["publications"];
  if (!list.is_array()) {
    list = util::Json::array();
  }
  if (position >= 0) {
    // The old element is replaced as a whole, so any further members it had are dropped.
    list[position] = element;
  } else {
    list.push_back(element);
  }
  return element;
}

// Searches the list of the account `key` only, so a path published by another account is reported
// as not found. As in setPublicationConfig, `path` must be normalized and the caller stores the
// document.
Status removePublicationConfig(util::Json& all, const std::string& key, const std::string& path) {
  auto record = all.is_object() ? all.find(key) : all.end();
  if (!all.is_object() || record == all.end() || !record->is_object()) {
    return fail(util::formatText("Key %s was not found in Hollin account config", key));
  }
  auto list = record->find("publications");
  if (list != record->end() && list->is_array()) {
    for (size_t i = 0; i < list->size(); ++i) {
      if (normalizePublicationPath(textMember((*list)[i], "path")) == path) {
        // Erasing shifts the later elements, so the loop must not go on with its index; returning
        // here also means that one call removes one entry.
        list->erase(i);
        return {};
      }
    }
  }
  return fail(util::formatText("Publication under --path \"%s\" was not found in \"%s\"", path,
                               textMember(*record, "access")));
}

util::Json listAllPublications(const store::StoreSource& source,
                               std::vector<std::string>& columns) {
  // Set before the early return, so the table has its headings even when the credentials cannot be
  // loaded and the list is empty.
  columns = {"PATH", "ACCESS", "BUCKET", "WEB-FOLDER"};
  util::Json list = util::Json::array();
  auto all = accounts::queryLoadAllCreds(source);
  if (!all || !all->is_object()) {
    return list;
  }
  for (const auto& [key, record] : all->items()) {
    const std::string access = textMember(record, "access");
    auto publications = record.is_object() ? record.find("publications") : record.end();
    // Records without an access key or a publication list are passed over, so one malformed
    // account does not stop the listing.
    if (access.empty() || publications == record.end() || !publications->is_array()) {
      continue;
    }
    for (const util::Json& element : *publications) {
      const std::string webFolder = textMember(element, "web-folder");
      if (!element.is_object() || webFolder.empty()) {
        continue;
      }
      std::string path = textMember(element, "path");
      // Only a missing leading slash is added; a stored "docs/" is listed as "/docs/", not in the
      // normalized form used for comparisons.
      if (!path.starts_with("/")) {
        path = "/" + path;
      }
      list.push_back({{"path", path},
                      {"access", access},
                      {"bucket", textMember(element, "bucket")},
                      {"web-folder", webFolder}});
    }
  }
  return list;
}

std::string makePublicationsTable(const util::Json& list, const std::vector<std::string>& columns) {
  std::map<std::string, std::vector<std::string>> rows;
  size_t index = 0;
  // Rows are ordered by this key, because the sorting column below is -1. The zero byte sorts
  // before any other character, so the rows of "/a" come before those of "/a/b" whatever their
  // index.
  for (const util::Json& element : list) {
    // The index keeps rows apart when a damaged file repeats a path.
    std::string rowKey = textMember(element, "path") + '\0' + std::to_string(index++);
    rows.emplace(
        std::move(rowKey),
        std::vector<std::string>{textMember(element, "path"), textMember(element, "access"),
                                 textMember(element, "bucket"), textMember(element, "web-folder")});
  }
  return makeTableFromStringRecords(columns, rows, -1);
}

Status handlePublications(const Command& sub, util::ParamsMap& params,
                          util::ListParamsMap& /*lists*/, std::ostream& output, bool json) {
  auto admin = store::getAdminSource(params, std::cout);
  if (!admin) {
    return std::unexpected(admin.error());
  }
  // Answered before the secrets are read, so "list" needs no access key and does not consume
  // standard input.
  if (sub.name == "list") {
    return listPublications(*admin, output, json);
  }
  // Must run before loadCredentials, which takes the secret from params.
  if (auto given = readGivenSecrets(params); !given) {
    return given;
  }
  const std::string access = util::optionValue(params, "access");
  if (access.empty()) {
    return fail("Access key was not provided");
  }
  auto loaded =
      accounts::loadCredentials(admin->source, access, util::optionValue(params, "secret"));
  if (!loaded) {
    return std::unexpected(loaded.error());
  }
  // Without "--path" this yields "/", which is accepted as a path of its own.
  const std::string path = normalizePublicationPath(util::optionValue(params, "path"));
  // Tested after normalizing, so "s3" and "/s3/" are caught too, and for "get" and "remove" as
  // much as for "set".
  if (path == "/s3") {
    return fail("Error: /s3 is a reserved --path name");
  }
  if (sub.name == "get") {
    for (const accounts::Publication& publication : loaded->account.publications) {
      // The stored root is normalized as well, so an entry written as "docs/" is found by "--path
      // /docs".
      if (normalizePublicationPath(publication.root) == path) {
        util::Json element = {
            {"path", path}, {"web-folder", publication.webFolder}, {"bucket", publication.bucket}};
        writePublication(output, access, element, false, json);
        return {};
      }
    }
    return fail(util::formatText(
        "Could not find publication for access key \"%s\" under the path %s", access, path));
  }
  if (sub.name == "set") {
    return setPublication(*admin, *loaded, path, params, output, json);
  }
  if (sub.name == "remove") {
    // The document is written back only when an entry was really removed; success prints nothing.
    if (auto removed = removePublicationConfig(loaded->all, loaded->key, path); !removed) {
      return removed;
    }
    return accounts::queryStoreAllCreds(admin->source, loaded->all);
  }
  return fail(util::formatText("Unknown www sub-command %s", sub.name));
}

}  // namespace hollin::cli
