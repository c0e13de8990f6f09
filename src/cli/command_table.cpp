#include "cli/command_table.h"

#include "cli/account_command.h"
#include "cli/profile_command.h"
#include "cli/www_command.h"

namespace hollin::cli {
namespace {

// Position 0 keeps an option out of bare-word filling. With access at 1 and secret at 2, "account
// get AK1 S1" sets access to AK1 and secret to S1.
Param text(std::string name, int position = 0) {
  return Param{std::move(name), "", ParamKind::Text, position};
}

// The default is kept as text, like every Param default, so a caller has to give "60" and not 60.
Param integer(std::string name, std::string defValue) {
  return Param{std::move(name), std::move(defValue), ParamKind::Integer, 0};
}

Param boolean(std::string name) { return Param{std::move(name), "", ParamKind::Boolean, 0}; }

// The position has no default here. In "account inherit" the list takes position 2, so secret can
// be given there only by name.
Param list(std::string name, int position) {
  return Param{std::move(name), "", ParamKind::List, position};
}

Command leaf(std::string name, std::string desc, std::vector<Param> fields) {
  return Command{std::move(name), std::move(desc), std::move(fields), {}, nullptr};
}

// Siblings come out in byte order of their names, not in the order written, and a repeated name
// keeps its first entry because emplace does not overwrite.
CommandMap byName(std::vector<Command> commands) {
  CommandMap map;
  for (auto& command : commands) {
    // Copied before the move, so the key never comes from a command whose strings have been moved
    // away.
    std::string name = command.name;
    map.emplace(std::move(name), std::move(command));
  }
  return map;
}

// The options of create and update, with the ways of giving secrets off the command line.
std::vector<Param> accountFields(bool creating) {
  std::vector<Param> fields = g_accountCreateUpdateFields;
  if (creating) {
    fields.push_back(boolean("add-secret"));
  }
  fields.push_back(boolean("secret-stdin"));
  fields.push_back(text("secret-file"));
  fields.push_back(text("proxy-secret-file"));
  return fields;
}

// The access and secret key of an existing account, the secret also from standard input or a
// file.
std::vector<Param> withKeys(std::vector<Param> fields) {
  fields.push_back(boolean("secret-stdin"));
  fields.push_back(text("secret-file"));
  return fields;
}

// One handler serves all the children: it receives the chosen child's node, and handleAccount, for
// one, tells them apart by its name.
Command parent(std::string name, std::string desc, SubCommandHandler handler,
               std::vector<Command> children) {
  return Command{std::move(name), std::move(desc), {}, byName(std::move(children)), handler};
}

CommandMap buildCommandList() {
  return byName({
      leaf("serve", "Serve Hollin over HTTP or HTTPS",
           {text("ip", 1), integer("port", "0"), text("cert-file"), text("key-file"),
            integer("timeout", "60"), text("log-file-mode"), integer("max-connections", "0"),
            integer("answer-memory", "0")}),
      parent("profile", "Get, set, list or remove a shortcut for accessing an account",
             &handleProfile,
             {
                 leaf("list", "List all profiles", {}),
                 leaf("remove", "Remove a profile", {text("name", 1)}),
                 leaf("get", "Print properties of a profile", {text("name", 1)}),
                 leaf("set", "Create or update a profile",
                      {text("name", 1), text("access"), text("secret")}),
             }),
      parent("account", "Create, update or list accounts and their options", &handleAccount,
             {
                 leaf("create",
                      "Create a new account (with --add-secret: give an existing account a "
                      "further secret key)",
                      accountFields(true)),
                 leaf("update", "Update an existing account", accountFields(false)),
                 leaf("inherit", "Inherit/clear properties for an existing account",
                      withKeys({text("access", 1), text("secret"), list("properties", 2)})),
                 leaf("get", "Print properties for an existing account",
                      withKeys({text("access", 1), text("secret", 2)})),
                 leaf("revoke", "Remove a accounts properties, without removing their data",
                      withKeys({text("access", 1), text("secret", 2)})),
                 leaf("list", "List accounts and their properties", {}),
             }),
      parent("www", "Create, update or list bucket website publications", &handlePublications,
             {
                 leaf("set", "Create or update a website publication for an account or bucket",
                      withKeys({text("access", 1), text("secret", 2), text("path"),
                                text("web-folder"), text("bucket")})),
                 leaf("remove", "Remove a website publication",
                      withKeys({text("access", 1), text("secret", 2), text("path")})),
                 leaf("get", "Print properties for an existing publication",
                      withKeys({text("access", 1), text("secret", 2), text("path")})),
                 leaf("list", "List publications and their properties", {}),
             }),
      leaf("invalidate", "Invalidate and reload server configuration cache", {}),
      leaf("prepare", "Prepare a folder or dataset to be used as a bucket by Hollin",
           {text("path", 1)}),
      leaf("s3", "Run an S3 command on Hollin", {text("cmd", 1), text("path", 2)}),
      leaf("list", "List buckets or objects", {text("path", 1), boolean("recursive")}),
      leaf("remove", "Delete an object or bucket", {text("path", 1)}),
      leaf("download", "Download an object as a file", {text("path", 1), text("dst")}),
      leaf("upload", "Upload a file", {text("path", 1), text("src")}),
      leaf("cat", "Download an object and write its contents to stdout", {text("path", 1)}),
      leaf("pipe", "Read from stdin and upload its contents", {text("path", 1)}),
      leaf("stat", "Print information about an object", {text("path", 1)}),
      leaf("new", "Create a bucket or an empty object", {text("path", 1)}),
      leaf("copy", "Recursively copy a bucket's contents or one or more objects",
           {text("src", 1), text("dst", 2)}),
  });
}

}  // namespace

// Defined before g_CommandList in this file, so it is initialised first.
const std::vector<Param> g_accountCreateUpdateFields = {
    text("access", 1),    text("secret", 2),  text("proxy-url"),   text("proxy-access"),
    text("proxy-secret"), text("log-errors"), text("log-infos"),   text("log-requests"),
    text("log-s3-data"),  text("log-debug"),  boolean("readonly"), boolean("bucket-deletion"),
};

// All have position 0, so a bare word cannot fill one of them by accident.
const std::vector<Param> g_GlobalParams = {
    boolean("print-headers"), boolean("json"), text("log-auth"), text("zpool"),
    text("folder"),           text("remote"),  text("profile"),
};

const CommandMap g_CommandList = buildCommandList();

const Command* findCommand(std::string_view name) {
  // The map's transparent comparator lets a string_view be looked up without building a string.
  // The returned pointer stays valid, as the map is constant and lives until the program exits.
  auto it = g_CommandList.find(name);
  return it == g_CommandList.end() ? nullptr : &it->second;
}

std::string expandSubCommandAlias(std::string_view word) {
  // Matching is exact and case-sensitive: "rm" becomes "remove", while "RM" comes back as it was.
  if (word == "ls") {
    return "list";
  }
  if (word == "rm") {
    return "remove";
  }
  return std::string(word);
}

}  // namespace hollin::cli
