/*
 * Runs printHelp under a gtest stdout capture and compares the text with fixed strings, then
 * checks the command table that the commands are looked up in. The pages for one command, a
 * sub-command and an unknown name are compared whole, row by row. The general help is compared in
 * two slices, its start and its command list. The last test pins counts in the table, so adding a
 * top-level command makes it fail until the number is updated.
 */
#include "cli/help.h"

#include <gtest/gtest.h>

namespace hollin::cli {
namespace {

// Gtest allows one stdout capture at a time, so print must not start its own, and it must return
// normally for the capture to be ended here. Assertions belong after this call, since a failure
// message printed during the capture would land in the returned text.
std::string captured(const std::function<void()>& print) {
  ::testing::internal::CaptureStdout();
  print();
  return ::testing::internal::GetCapturedStdout();
}

TEST(PrintHelp, Layouts) {
  struct Row {
    const char* name;
    std::string command;
    // The full command line, program name first. The program name matters, as the usage lines
    // repeat it: "prog" in the unknown_command row gives "prog help [command]".
    std::vector<std::string> argv;
    std::string expected;
  };
  // The sub-command is found by its zero-based position in argv: index 3 in "hollin help account
  // inherit", but index 2 in "hollin profile set". When the word there matches no sub-command, as
  // with "ls", the parent's page is printed with its sub-commands and their options.
  const Row rows[] = {
      {"serve_options_in_table_order",
       "serve",
       {"hollin", "help", "serve"},
       "Quenwell Hollin 0.6.5\n"
       "   serve\n"
       "     Serve Hollin over HTTP or HTTPS\n"
       "        --ip <value>\n"
       "        --port <value>\n"
       "        --cert-file <value>\n"
       "        --key-file <value>\n"
       "        --timeout <value>\n"
       "        --log-file-mode <value>\n"
       "        --max-connections <value>\n"
       "        --answer-memory <value>\n"},
      {"sub_command_from_word_3_after_help",
       "account",
       {"hollin", "help", "account", "inherit"},
       "Quenwell Hollin 0.6.5\n"
       "   account\n"
       "     inherit\n"
       "       Inherit/clear properties for an existing account\n"
       "        --access <value>\n"
       "        --secret <value>\n"
       "        --properties <value1> [--properties <value2> ...]\n"
       "        --secret-stdin\n"
       "        --secret-file <value>\n"},
      {"sub_command_from_word_2_without_help",
       "profile",
       {"hollin", "profile", "set"},
       "Quenwell Hollin 0.6.5\n"
       "   profile\n"
       "     set\n"
       "       Create or update a profile\n"
       "        --name <value>\n"
       "        --access <value>\n"
       "        --secret <value>\n"},
      {"alias_not_applied_prints_parent",
       "profile",
       {"hollin", "help", "profile", "ls"},
       "Quenwell Hollin 0.6.5\n"
       "   profile\n"
       "     Get, set, list or remove a shortcut for accessing an account\n"
       "     get\n"
       "       Print properties of a profile\n"
       "        --name <value>\n"
       "     list\n"
       "       List all profiles\n"
       "     remove\n"
       "       Remove a profile\n"
       "        --name <value>\n"
       "     set\n"
       "       Create or update a profile\n"
       "        --name <value>\n"
       "        --access <value>\n"
       "        --secret <value>\n"},
      {"boolean_option_has_no_value",
       "list",
       {"hollin", "help", "list"},
       "Quenwell Hollin 0.6.5\n"
       "   list\n"
       "     List buckets or objects\n"
       "        --path <value>\n"
       "        --recursive\n"},
      {"unknown_command",
       "nope",
       {"prog", "help", "nope"},
       "Quenwell Hollin 0.6.5\n"
       "\n"
       "prog <command> --zpool <zpool name> [args...]\n"
       "prog <command> --folder <relative or absolute path> [args...]\n"
       "prog <command> --remote <ip>:<port> [args...]\n"
       "prog <command> --profile <profile name> [args...]\n"
       "prog help [command]\n"
       "\n"
       "Unrecognised command \"nope\"\n"},
  };
  for (const auto& row : rows) {
    // Adds the row's name to a failure message, as the assertion line is the same for the whole
    // table.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(captured([&] { printHelp(row.command, row.argv); }), row.expected);
  }
}

// An empty command name selects the general help. Descriptions start at column 13 because names
// are padded to 12 characters: "invalidate" has 10 letters and gets 2 spaces, "account" has 7 and
// gets 5.
TEST(PrintHelp, GeneralHelpAlignsDescriptionsAtColumn13) {
  const std::string text = captured([] { printHelp("", {"hollin", "help"}); });
  const std::string expectedStart =
      "Quenwell Hollin 0.6.5\n\nhollin <command> --zpool <zpool name> [args...]\n";
  EXPECT_EQ(text.substr(0, expectedStart.size()), expectedStart);
  // Without the heading, find gives npos and substr throws std::out_of_range, so the test still
  // fails in that case. The slice runs to the end of the text, which means nothing may follow the
  // last command.
  const std::string commands = text.substr(text.find("Commands:\n"));
  EXPECT_EQ(commands,
            "Commands:\n"
            "account     Create, update or list accounts and their options\n"
            "cat         Download an object and write its contents to stdout\n"
            "copy        Recursively copy a bucket's contents or one or more objects\n"
            "download    Download an object as a file\n"
            "invalidate  Invalidate and reload server configuration cache\n"
            "list        List buckets or objects\n"
            "new         Create a bucket or an empty object\n"
            "pipe        Read from stdin and upload its contents\n"
            "prepare     Prepare a folder or dataset to be used as a bucket by Hollin\n"
            "profile     Get, set, list or remove a shortcut for accessing an account\n"
            "remove      Delete an object or bucket\n"
            "s3          Run an S3 command on Hollin\n"
            "serve       Serve Hollin over HTTP or HTTPS\n"
            "stat        Print information about an object\n"
            "upload      Upload a file\n"
            "www         Create, update or list bucket website publications\n");
}

// The sizes are fixed on purpose as plain numbers. The 16 commands here are the same 16 that the
// general help above lists, so a new command needs both places changed.
TEST(CommandTable, ShapeOfTheTree) {
  EXPECT_EQ(g_CommandList.size(), 16u);
  EXPECT_EQ(g_GlobalParams.size(), 7u);
  EXPECT_EQ(g_accountCreateUpdateFields.size(), 12u);
  for (const auto& [name, command] : g_CommandList) {
    SCOPED_TRACE(name);
    // The name is held twice, as the table's key and inside the entry, and the two must agree.
    EXPECT_EQ(name, command.name);
    // Exactly the parents have a handler.
    EXPECT_EQ(command.children.empty(), command.runChild == nullptr);
  }
  // The result of findCommand is dereferenced without a check, so these three names must stay in
  // the table or the test crashes instead of reporting a mismatch.
  EXPECT_EQ(findCommand("account")->children.size(), 6u);
  EXPECT_EQ(findCommand("www")->children.size(), 4u);
  EXPECT_EQ(findCommand("profile")->children.size(), 4u);
}

}  // namespace
}  // namespace hollin::cli
