/*
 * Checks how the words after a command name become named values, and how a saved profile then
 * supplies the data source and keys. getParamsMap returns text values and lists in two separate
 * maps, or an error whose message is compared exactly. copyFieldDefaultValue is tested alone for
 * the value an option has when it is not given. loadProfileInto changes a map of text values in
 * place, so its tests compare the whole map afterwards.
 */
#include "cli/params_map.h"

#include <fstream>

#include <gtest/gtest.h>

#include "cli/cli_test_support.h"
#include "cli/profiles.h"

namespace hollin::cli {
namespace {

// One command line for getParamsMap. A null error means that parsing must succeed; otherwise the
// expected maps are ignored and just the message counts.
struct ParseCase {
  const char* name;
  const char* command;
  // Excludes the program and command names. For commands with sub-commands, the first word is the
  // sub-command or its alias.
  std::vector<std::string> words;
  // On success: expected entries (others unchecked) and lists; on failure: the message.
  std::map<std::string, std::string> expected = {};
  // Separate from expected because a list option must not appear among the text values at all.
  std::map<std::string, std::vector<std::string>> expectedLists = {};
  const char* error = nullptr;
};

// Bare words fill the options that are still free, in order: after "--cmd GetObject" the word
// "/b/k" goes to path, not cmd. A named option that needs a value takes the next word whatever it
// looks like, so "--dst --json" sets dst to "--json" and leaves json empty. A flag takes no word,
// so in "--recursive /b" the path is "/b".
TEST(GetParamsMap, CommandLineWords) {
  // Integers are checked but kept as typed: "0x1F" and "1_000" pass unchanged, while "12x" and an
  // empty word fail. An absent flag is "" and a given one "true". List values are split at commas
  // and add up: "a,b" as a bare word and then "--properties c" give a, b, c, and "a,,b" keeps its
  // empty middle piece.
  const ParseCase cases[] = {
      {"defaults_of_every_kind",
       "serve",
       {},
       {{"ip", ""}, {"port", "0"}, {"timeout", "60"}, {"json", ""}, {"profile", ""}}},
      {"json_then_true_fills_a_slot",
       "list",
       {"--json", "true"},
       {{"json", "true"}, {"path", "true"}}},
      {"json_then_true_without_slot",
       "invalidate",
       {"--json", "true"},
       {},
       {},
       "Error: \"true\" is not a valid option (must start with --)"},
      {"named_first_then_bare",
       "s3",
       {"--cmd", "GetObject", "/b/k"},
       {{"cmd", "GetObject"}, {"path", "/b/k"}}},
      {"positional_in_order",
       "s3",
       {"PutObject", "/b/k"},
       {{"cmd", "PutObject"}, {"path", "/b/k"}}},
      {"s3_free_options",
       "s3",
       {"GetObject", "/b", "--access", "K", "--upload-id", "--x"},
       {{"access", "K"}, {"upload-id", "--x"}}},
      {"s3_free_option_without_value",
       "s3",
       {"GetObject", "/b", "--part-number"},
       {},
       {},
       "Option \"part-number\" requires a value"},
      {"list_rejects_access",
       "list",
       {"/b", "--access", "K"},
       {},
       {},
       "Unrecognised option \"access\""},
      {"named_option_at_end",
       "download",
       {"/b/k", "--dst"},
       {},
       {},
       "Option \"dst\" requires a value"},
      {"value_that_looks_like_option",
       "download",
       {"--dst", "--json"},
       {{"dst", "--json"}, {"json", ""}}},
      {"last_text_wins", "list", {"--path", "a", "--path", "b"}, {{"path", "b"}}},
      {"no_free_slot",
       "list",
       {"a", "b"},
       {},
       {},
       "Error: \"b\" is not a valid option (must start with --)"},
      {"integer_trailing_letters",
       "serve",
       {"--port", "12x"},
       {},
       {},
       "Option \"port\" was not given an integer: \"12x\""},
      {"integer_hex_kept_as_given", "serve", {"--port", "0x1F"}, {{"port", "0x1F"}}},
      {"integer_underscores", "serve", {"--timeout", "1_000"}, {{"timeout", "1_000"}}},
      {"integer_binary_upper", "serve", {"--port", "0B101"}, {{"port", "0B101"}}},
      {"integer_empty",
       "serve",
       {"--port", ""},
       {},
       {},
       "Option \"port\" was not given an integer: \"\""},
      {"boolean_takes_no_value",
       "list",
       {"--recursive", "/b"},
       {{"recursive", "true"}, {"path", "/b"}}},
      {"inherit_list_from_both_sides",
       "account",
       {"inherit", "K", "a,b", "--properties", "c"},
       {{"access", "K"}},
       {{"properties", {"a", "b", "c"}}}},
      {"list_keeps_empty_pieces",
       "account",
       {"inherit", "--properties", "a,,b"},
       {},
       {{"properties", {"a", "", "b"}}}},
      {"list_default_empty", "account", {"inherit", "K"}, {}, {{"properties", {}}}},
      {"missing_sub_command", "account", {}, {}, {}, "A sub-command must be specified"},
      {"unknown_sub_command", "profile", {"bogus"}, {}, {}, "Unrecognised sub-command \"bogus\""},
      {"sub_command_alias_ls", "account", {"ls", "--json"}, {{"json", "true"}}},
      {"sub_command_alias_rm", "profile", {"rm", "work"}, {{"name", "work"}}},
      {"account_create_positions",
       "account",
       {"create", "K", "S", "--readonly"},
       {{"access", "K"}, {"secret", "S"}, {"readonly", "true"}, {"bucket-deletion", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Command* command = findCommand(c.command);
    // Records the failure and moves on, so one misspelt command does not hide the results of the
    // other rows.
    if (command == nullptr) {
      ADD_FAILURE() << "no command " << c.command;
      continue;
    }
    // The last argument is true for s3 alone and lets options through that the command does not
    // declare. That is why "--access K" is stored for s3 but refused for list. Such an option
    // still needs a value.
    auto parsed =
        getParamsMap(*command, g_GlobalParams, c.words, std::string_view(c.command) == "s3");
    // Handles failures apart, since a result that holds an error has no maps to look into.
    if (c.error != nullptr) {
      if (parsed) {
        ADD_FAILURE() << "expected failure " << c.error;
      } else {
        EXPECT_EQ(parsed.error().message, c.error);
      }
      continue;
    }
    if (!parsed) {
      ADD_FAILURE() << parsed.error().message;
      continue;
    }
    for (const auto& [key, value] : c.expected) {
      // Uses find because operator[] would insert an empty text, and a missing option would then
      // look like one with an empty value.
      auto it = parsed->params.find(key);
      if (it == parsed->params.end()) {
        ADD_FAILURE() << "missing " << key;
      } else {
        EXPECT_EQ(it->second, value) << key;
      }
    }
    for (const auto& [key, list] : c.expectedLists) {
      EXPECT_EQ(parsed->lists[key], list) << key;
      EXPECT_FALSE(parsed->params.contains(key)) << key << " must only be a list";
    }
  }
}

// Parses no words at all, so the map holds defaults only. The loop proves that no global option is
// missing, and the size check proves that nothing else has slipped in.
TEST(GetParamsMap, EveryGlobalOptionPresent) {
  auto parsed = getParamsMap(*findCommand("cat"), g_GlobalParams, {}, false);
  if (!parsed) {
    FAIL() << parsed.error().message;
  }
  for (const auto& param : g_GlobalParams) {
    EXPECT_TRUE(parsed->params.contains(param.name)) << param.name;
  }
  EXPECT_EQ(parsed->params.size(), g_GlobalParams.size() + 1);  // + path
}

// A flag can own a position too. The first bare word lands on "flag", which becomes "true" while
// the word itself is lost; the second goes on to "x". Without using up that position, "ignored"
// would end up in "x".
TEST(GetParamsMap, BareWordOnFlagIsDropped) {
  const Command command{
      "t", "", {{"flag", "", ParamKind::Boolean, 1}, {"x", "", ParamKind::Text, 2}}, {}, nullptr};
  // Passes no global options, so the two declared above are the only ones in play.
  auto parsed = getParamsMap(command, {}, std::vector<std::string>{"ignored", "value"}, false);
  if (!parsed) {
    FAIL() << parsed.error().message;
  }
  EXPECT_EQ(parsed->params["flag"], "true");
  EXPECT_EQ(parsed->params["x"], "value");
}

// A default is not copied blindly. An integer default that does not parse, such as "x1", becomes
// "0". Flags and lists start empty even if their default says "true" or "a,b". Text is kept with
// its spaces.
TEST(CopyFieldDefaultValue, ByKind) {
  util::ParamsMap params;
  util::ListParamsMap lists;
  copyFieldDefaultValue(params, lists, {"i", "12", ParamKind::Integer, 0});
  copyFieldDefaultValue(params, lists, {"bad", "x1", ParamKind::Integer, 0});
  copyFieldDefaultValue(params, lists, {"b", "true", ParamKind::Boolean, 0});
  copyFieldDefaultValue(params, lists, {"l", "a,b", ParamKind::List, 0});
  copyFieldDefaultValue(params, lists, {"t", " as is ", ParamKind::Text, 0});
  // Comparing whole maps also shows that "l" went to the lists and left no entry among the text
  // values.
  EXPECT_EQ(params, (util::ParamsMap{{"i", "12"}, {"bad", "0"}, {"b", ""}, {"t", " as is "}}));
  EXPECT_EQ(lists, (util::ListParamsMap{{"l", {}}}));
}

// Offers three profiles to load: one with a full pair of keys, one whose access key contains "..",
// and one without keys.
class LoadProfileIntoTest : public testing::ProfileEnvTest {
 protected:
  void SetUp() override {
    // Written directly and not through setProfile, so the tests do not depend on the code that
    // saves profiles. The file is closed when the statement ends.
    std::ofstream(configPath())
        << R"({"work":{"type":"zpool","source":"tank","access":"PK","secret":"PS"},)"
        << R"("dots":{"type":"folder","source":"/srv","access":"a..b","secret":"s"},)"
        << R"("nokeys":{"type":"remote","source":"h:1"}})";
  }
};

// The type of the profile becomes the name of the option that receives its source, so "work"
// yields zpool = tank, and the profile entry itself disappears. Keys are taken as a pair: access
// "CLI" with an empty secret is replaced by PK and PS, never mixed with them, while a full pair
// from the command line wins. The profile command keeps its map as it is. Access keys are checked
// even when no profile is named.
TEST_F(LoadProfileIntoTest, AppliesSourceAndKeys) {
  struct Row {
    const char* name;
    util::ParamsMap params;
    const char* command;
    util::ParamsMap expected;
    // Null means success, except in the missing_profile row, whose message contains a path known
    // only at run time and is compared separately below.
    const char* error;
  };
  const Row rows[] = {
      {"fills_source_and_keys",
       {{"profile", "work"}, {"access", ""}, {"secret", ""}},
       "s3",
       {{"zpool", "tank"}, {"access", "PK"}, {"secret", "PS"}},
       nullptr},
      {"half_pair_replaced_whole",
       {{"profile", "work"}, {"access", "CLI"}, {"secret", ""}},
       "s3",
       {{"zpool", "tank"}, {"access", "PK"}, {"secret", "PS"}},
       nullptr},
      {"full_pair_kept",
       {{"profile", "work"}, {"access", "CA"}, {"secret", "CS"}},
       "s3",
       {{"zpool", "tank"}, {"access", "CA"}, {"secret", "CS"}},
       nullptr},
      {"profile_without_keys", {{"profile", "nokeys"}}, "list", {{"remote", "h:1"}}, nullptr},
      {"profile_command_untouched",
       {{"profile", "work"}},
       "profile",
       {{"profile", "work"}},
       nullptr},
      {"dots_from_profile",
       {{"profile", "dots"}},
       "list",
       {},
       "Access key must not contain \"..\" or \"/\""},
      {"slash_from_command_line",
       {{"access", "a/b"}, {"secret", ""}},
       "s3",
       {},
       "Access key must not contain \"..\" or \"/\""},
      {"slash_checked_with_secret_only",
       {{"access", "a/b"}, {"secret", "x"}},
       "s3",
       {},
       "Access key must not contain \"..\" or \"/\""},
      {"missing_profile", {{"profile", "nope"}}, "list", {}, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A copy, because loadProfileInto modifies the map it gets and the rows are const.
    util::ParamsMap params = row.params;
    auto loaded = loadProfileInto(params, row.command);
    if (std::string_view(row.name) == "missing_profile") {
      if (loaded) {
        ADD_FAILURE() << "expected failure";
      } else {
        EXPECT_EQ(loaded.error().message, "Could not find \"nope\" in config " + configPath());
      }
      continue;
    }
    if (row.error != nullptr) {
      if (loaded) {
        ADD_FAILURE() << "expected failure";
      } else {
        EXPECT_EQ(loaded.error().message, row.error);
      }
      continue;
    }
    if (!loaded) {
      ADD_FAILURE() << loaded.error().message;
      continue;
    }
    // Compares the complete map, so a "profile" entry left behind would fail the row too.
    EXPECT_EQ(params, row.expected);
  }
}

}  // namespace
}  // namespace hollin::cli
