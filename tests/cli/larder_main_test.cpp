/*
 * Runs larderMain in process with whole command lines and compares standard output, the output
 * stream and the exit code with expected values. The cases go from help and parse errors, through
 * failures found after parsing, to profile commands that read and write a config file. Most tests
 * are tables of rows passed to one checking function, which calls the shared runner. Rows in the
 * profile test depend on the rows before them, because the config file on disk carries over from
 * one run to the next.
 */
#include "cli/larder_main.h"

#include <fstream>

#include <gtest/gtest.h>

#include "cli/cli_test_support.h"

namespace hollin::cli {
namespace {

using testing::ProfileEnvTest;
using testing::runInProcess;
using testing::RunResult;

// Ends with a blank line, so that either the command list or an "Unrecognised command" message can
// be appended directly. Here the program name is "hollin", taken from the first word of the rows'
// arguments.
const std::string kShortHelp =
    "Quenwell Hollin 0.6.5\n"
    "\n"
    "hollin <command> --zpool <zpool name> [args...]\n"
    "hollin <command> --folder <relative or absolute path> [args...]\n"
    "hollin <command> --remote <ip>:<port> [args...]\n"
    "hollin <command> --profile <profile name> [args...]\n"
    "hollin help [command]\n"
    "\n";

// Built from kShortHelp while the program starts. Strings in one source file are initialised in
// the order they are defined, so kShortHelp has to stay above this one.
const std::string kGeneralHelp =
    kShortHelp +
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
    "www         Create, update or list bucket website publications\n";

const std::string kServeHelp =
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
    "        --answer-memory <value>\n";

// The last two lines repeat the text of kSecretInputs, which is defined further down and so could
// not be used here yet. A change to the secret options has to be made in both, and the inherit
// part of kAccountHelp repeats the rest of the page.
const std::string kInheritHelp =
    "Quenwell Hollin 0.6.5\n"
    "   account\n"
    "     inherit\n"
    "       Inherit/clear properties for an existing account\n"
    "        --access <value>\n"
    "        --secret <value>\n"
    "        --properties <value1> [--properties <value2> ...]\n"
    "        --secret-stdin\n"
    "        --secret-file <value>\n";

// Shared tail of the account sub-commands that take a secret. It is kept apart from kAccountFields
// because "create" puts --add-secret between the two.
const std::string kSecretInputs =
    "        --secret-stdin\n"
    "        --secret-file <value>\n";

// The twelve options that "create" and "update" have in common, in printed order. The last two are
// flags and therefore show no <value>.
const std::string kAccountFields =
    "        --access <value>\n"
    "        --secret <value>\n"
    "        --proxy-url <value>\n"
    "        --proxy-access <value>\n"
    "        --proxy-secret <value>\n"
    "        --log-errors <value>\n"
    "        --log-infos <value>\n"
    "        --log-requests <value>\n"
    "        --log-s3-data <value>\n"
    "        --log-debug <value>\n"
    "        --readonly\n"
    "        --bucket-deletion\n";

// Adjacent literals are joined before any + is applied, so each + has a std::string on at least
// one side; two bare literals with + between them would not compile. "create" and "update" differ
// only in their description and in --add-secret, while "list" has no options at all.
const std::string kAccountHelp =
    "Quenwell Hollin 0.6.5\n"
    "   account\n"
    "     Create, update or list accounts and their options\n"
    "     create\n"
    "       Create a new account (with --add-secret: give an existing account a further "
    "secret key)\n" +
    kAccountFields + "        --add-secret\n" + kSecretInputs +
    "        --proxy-secret-file <value>\n"
    "     get\n"
    "       Print properties for an existing account\n"
    "        --access <value>\n"
    "        --secret <value>\n" +
    kSecretInputs +
    "     inherit\n"
    "       Inherit/clear properties for an existing account\n"
    "        --access <value>\n"
    "        --secret <value>\n"
    "        --properties <value1> [--properties <value2> ...]\n" +
    kSecretInputs +
    "     list\n"
    "       List accounts and their properties\n"
    "     revoke\n"
    "       Remove a accounts properties, without removing their data\n"
    "        --access <value>\n"
    "        --secret <value>\n" +
    kSecretInputs +
    "     update\n"
    "       Update an existing account\n" +
    kAccountFields + kSecretInputs + "        --proxy-secret-file <value>\n";

// Expected for both "list" and "ls", since the page shows the resolved command and not the alias
// that was typed.
const std::string kListHelp =
    "Quenwell Hollin 0.6.5\n"
    "   list\n"
    "     List buckets or objects\n"
    "        --path <value>\n"
    "        --recursive\n";

const std::string kS3Help =
    "Quenwell Hollin 0.6.5\n"
    "   s3\n"
    "     Run an S3 command on Hollin\n"
    "        --cmd <value>\n"
    "        --path <value>\n";

// One command line with its three expected results. Rows are filled by position, and the two
// expected texts have the same type, so swapping them compiles and only shows up as a failing
// comparison.
struct GoldenCase {
  const char* name;
  std::vector<std::string> args;
  // Compared exactly, line ends included, because several failures differ from each other only in
  // where their line ends go.
  std::string expectedStdout;
  std::string expectedOutput;
  int expectedCode;
};

// Runs one row and checks its results with EXPECT, not ASSERT, so a mismatch in one of them still
// shows the others and later rows still run.
void checkGolden(const GoldenCase& c) {
  SCOPED_TRACE(c.name);
  // No input stream is passed, so the program gets a null pointer for it. The stdout capture has
  // ended when this returns, so the failure messages below reach the real standard output.
  const RunResult result = runInProcess(c.args);
  EXPECT_EQ(result.stdoutText, c.expectedStdout);
  EXPECT_EQ(result.output, c.expectedOutput);
  EXPECT_EQ(result.code, c.expectedCode);
}

TEST(LarderMain, HelpUsageAndParseErrors) {
  // The same mistake is reported differently by route. "hollin help nope" puts the message on
  // standard output and returns 0, while "hollin foo" puts it on the output stream and returns 1.
  // A line with too few words has its message wrapped in line ends on the output stream. A parse
  // error leaves the message bare there and sends two line ends to standard output after the help
  // page.
  const GoldenCase cases[] = {
      {"no_command", {"hollin"}, kShortHelp, "", 1},
      {"help_alone", {"hollin", "help"}, kGeneralHelp, "", 0},
      {"help_serve", {"hollin", "help", "serve"}, kServeHelp, "", 0},
      {"help_account_inherit", {"hollin", "help", "account", "inherit"}, kInheritHelp, "", 0},
      {"help_account_alias_prints_parent",
       {"hollin", "help", "account", "ls"},
       kAccountHelp,
       "",
       0},
      {"help_unknown_command",
       {"hollin", "help", "nope"},
       kShortHelp + "Unrecognised command \"nope\"\n",
       "",
       0},
      {"unknown_command", {"hollin", "foo"}, kGeneralHelp, "\nUnrecognised command \"foo\"\n", 1},
      {"two_letter_s3_is_no_alias",
       {"hollin", "s3"},
       kS3Help,
       "\nNot enough parameters for command \"s3\"\n",
       1},
      {"s3_one_word_not_enough",
       {"hollin", "s3", "GetObject"},
       kS3Help,
       "\nNot enough parameters for command \"s3\"\n",
       1},
      {"serve_not_enough",
       {"hollin", "serve", "--folder"},
       kServeHelp,
       "\nNot enough parameters for command \"serve\"\n",
       1},
      {"unknown_option",
       {"hollin", "list", "/b", "--access", "K"},
       kListHelp + "\n\n",
       "Unrecognised option \"access\"",
       1},
      {"alias_ls_parses_as_list",
       {"hollin", "ls", "--access", "K"},
       kListHelp + "\n\n",
       "Unrecognised option \"access\"",
       1},
      {"integer_error",
       {"hollin", "serve", "--port", "12x", "--folder", "f"},
       kServeHelp + "\n\n",
       "Option \"port\" was not given an integer: \"12x\"",
       1},
      {"missing_sub_command",
       {"hollin", "account"},
       kAccountHelp + "\n\n",
       "A sub-command must be specified",
       1},
      {"unknown_sub_command",
       {"hollin", "account", "bogus"},
       kAccountHelp + "\n\n",
       "Unrecognised sub-command \"bogus\"",
       1},
      {"value_without_slot",
       {"hollin", "invalidate", "--json", "true"},
       "Quenwell Hollin 0.6.5\n"
       "   invalidate\n"
       "     Invalidate and reload server configuration cache\n\n\n",
       "Error: \"true\" is not a valid option (must start with --)",
       1},
  };
  for (const auto& c : cases) {
    checkGolden(c);
  }
}

// Uses an option that no command knows, so the run stops at parsing and prints the help page of
// the command the alias stands for. For "ul" the page must begin with the version line and then "
// upload".
TEST(LarderMain, AliasesNameTheirCommands) {
  const std::pair<const char*, const char*> aliases[] = {
      {"ls", "list"}, {"rm", "remove"}, {"ul", "upload"}, {"cp", "copy"}, {"dl", "download"}};
  for (const auto& [alias, command] : aliases) {
    SCOPED_TRACE(alias);
    const RunResult result = runInProcess({"hollin", alias, "--bogus", "x"});
    EXPECT_EQ(result.code, 1);
    // The closing line end makes the match cover the whole name, so a longer command name with the
    // same beginning does not pass. The full page is added to the message on failure, as only its
    // start is compared.
    EXPECT_TRUE(
        result.stdoutText.starts_with("Quenwell Hollin 0.6.5\n   " + std::string(command) + "\n"))
        << result.stdoutText;
    // The option is reported without its leading dashes.
    EXPECT_EQ(result.output, "Unrecognised option \"bogus\"");
  }
}

// Failures after parsing: the message goes to the output stream, its line end to stdout.
TEST(LarderMain, DispatchFailures) {
  // These rows parse correctly and are then refused, so no help page is printed and standard
  // output holds one line end. Giving two sources and giving none lead to the same message. The
  // folders and the remote are placeholders: the expected messages are about the arguments, not
  // about a folder that cannot be opened or a server that does not answer.
  const GoldenCase cases[] = {
      {"invalidate_needs_remote",
       {"hollin", "invalidate", "--folder", "/nonexistent"},
       "\n",
       "This command must be run with a --remote, not a --zpool or --folder",
       1},
      {"serve_refuses_remote",
       {"hollin", "serve", "--remote", "127.0.0.1:1"},
       "\n",
       "The \"serve\" command must be run with a --zpool or --folder, not a --remote",
       1},
      {"two_sources",
       {"hollin", "serve", "--folder", "a", "--zpool", "b"},
       "\n",
       "Exactly one of --zpool, --folder, or --remote must be provided",
       1},
      {"no_source",
       {"hollin", "serve", "127.0.0.1", "--port", "1"},
       "\n",
       "Exactly one of --zpool, --folder, or --remote must be provided",
       1},
      {"s3_requires_cmd",
       {"hollin", "s3", "--path", "/b", "--folder", "f"},
       "\n",
       "\"s3\" requires an S3 command (e.g. --cmd GetObjectAttributes)",
       1},
      {"upload_requires_src",
       {"hollin", "ul", "/b/k", "--folder", "f"},
       "\n",
       "--src must point to a file path",
       1},
      {"download_requires_dst",
       {"hollin", "dl", "/b/k", "--folder", "f"},
       "\n",
       "--dst must point to a file path",
       1},
      {"cat_of_a_bucket",
       {"hollin", "cat", "/work/b", "--folder", "f"},
       "\n",
       "Could not determine an appropriate S3 command.\nEnsure your --path is correct for your "
       "command (e.g. \"download\" --path <bucket> is not supported).",
       1},
      {"access_key_with_slash",
       {"hollin", "profile", "set", "p", "--access", "a/b"},
       "\n",
       "Access key must not contain \"..\" or \"/\"",
       1},
  };
  for (const auto& c : cases) {
    checkGolden(c);
  }
}

// Gives these tests a suite name of their own on top of the fixture. Gtest builds a new fixture
// object for each test, so each one starts with a new folder, and the environment variables are
// put back when it ends.
class LarderMainProfiles : public ProfileEnvTest {};

TEST_F(LarderMainProfiles, SubCommandsEndToEnd) {
  // Order matters here. Before any profile exists, "list" fails on the absent file, yet "rm"
  // succeeds. "set" then creates "work" with secret S, and a second "set" changes only the secret
  // to S2, which the later rows expect. In the table output a column is as wide as its widest cell
  // plus two spaces: "zpool" has 5 letters, so TYPE is padded to 7. The JSON forms end without a
  // line end, unlike the tables.
  const GoldenCase cases[] = {
      {"list_before_any",
       {"hollin", "profile", "list"},
       "\n",
       "open " + configPath() + ": No such file or directory",
       1},
      {"remove_before_any", {"hollin", "profile", "rm", "work"}, "", "", 0},
      {"set_new_without_source",
       {"hollin", "profile", "set", "work", "--secret", "S"},
       "\n",
       "At least one of --zpool, --folder or --remote must be provided",
       1},
      {"set_creates",
       {"hollin", "profile", "set", "work", "--zpool", "tank", "--access", "K", "--secret", "S"},
       "",
       "ACCESS  K\nSECRET  S\nSOURCE  tank\nTYPE    zpool\n",
       0},
      {"get_prints",
       {"hollin", "profile", "get", "work"},
       "",
       "ACCESS  K\nSECRET  S\nSOURCE  tank\nTYPE    zpool\n",
       0},
      {"set_only_secret_keeps_rest",
       {"hollin", "profile", "set", "work", "--secret", "S2"},
       "",
       "ACCESS  K\nSECRET  S2\nSOURCE  tank\nTYPE    zpool\n",
       0},
      {"get_json",
       {"hollin", "profile", "get", "work", "--json"},
       "",
       R"({"access":"K","secret":"S2","source":"tank","type":"zpool"})",
       0},
      {"list_table",
       {"hollin", "profile", "ls"},
       "",
       "NAME  TYPE   SOURCE  ACCESS  SECRET\nwork  zpool  tank    K       S2\n",
       0},
      {"list_json",
       {"hollin", "profile", "list", "--json"},
       "",
       R"({"work":{"access":"K","secret":"S2","source":"tank","type":"zpool"}})",
       0},
      {"name_required", {"hollin", "profile", "get"}, "\n", "A profile name must be provided", 1},
      {"get_missing",
       {"hollin", "profile", "get", "nope"},
       "\n",
       "Could not find \"nope\" in config " + configPath(),
       1},
      {"remove", {"hollin", "profile", "remove", "work"}, "", "", 0},
      {"gone_after_remove",
       {"hollin", "profile", "get", "work"},
       "\n",
       "Could not find \"work\" in config " + configPath(),
       1},
  };
  // Must run from first to last in one test, as splitting or reordering the rows would give them a
  // different config file. One failed "set" can therefore make several rows after it fail as well.
  for (const auto& c : cases) {
    checkGolden(c);
  }
}

// Checks that values read from a profile go through the same rules as values typed on the command
// line. The config is written by hand, so it can hold an access key that is refused when it is
// given as an option.
TEST_F(LarderMainProfiles, ProfileOptionFillsDataSource) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the first row reads the file. The raw strings keep the JSON quotes free of escapes, and the
  // comma between the two entries sits at the end of the first piece.
  std::ofstream(configPath()) << R"({"local":{"type":"folder","source":"/nonexistent"},)"
                              << R"("bad":{"type":"folder","source":"/x","access":"a..b"}})";
  // The profile's folder counts as a source, so adding --remote makes two and is refused. The
  // "bad" profile is a folder too and would also break the --remote rule, but its row expects the
  // access key message, which means the key is checked first.
  const GoldenCase cases[] = {
      // The folder from the profile makes "invalidate" a local command.
      {"source_from_profile",
       {"hollin", "invalidate", "--profile", "local"},
       "\n",
       "This command must be run with a --remote, not a --zpool or --folder",
       1},
      {"profile_plus_second_source",
       {"hollin", "invalidate", "--profile", "local", "--remote", "h"},
       "\n",
       "Exactly one of --zpool, --folder, or --remote must be provided",
       1},
      {"missing_profile",
       {"hollin", "invalidate", "--profile", "nope"},
       "\n",
       "Could not find \"nope\" in config " + configPath(),
       1},
      {"bad_key_from_profile",
       {"hollin", "invalidate", "--profile", "bad"},
       "\n",
       "Access key must not contain \"..\" or \"/\"",
       1},
  };
  for (const auto& c : cases) {
    checkGolden(c);
  }
}

}  // namespace
}  // namespace hollin::cli
