/*
 * Exercises the account sub-commands end to end against a store in a temporary folder, checking
 * the exact reply, the exit code and what is left on disk. Most tests call larderMain in this
 * process, with the standard streams swapped for buffers; a few spawn the built executable, and
 * skip when it is absent. Either way the fixture appends the test's own --folder, and the
 * credential file is then read back directly, so a command's reply is checked against the stored
 * record. Refusal tests keep the file's text from before and compare it afterwards, byte for byte.
 */
#include "cli/account_command.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/credential_file.h"
#include "cli/cli_test_support.h"
#include "cli/larder_main.h"
#include "support/file_text.h"
#include "support/temp_dir.h"
#include "util/json.h"
#include "util/strings.h"

extern char** environ;

namespace hollin::cli {
namespace {

using hollin::testing::readText;
using hollin::testing::TempDir;
using hollin::testing::writeText;
using testing::ScopedEnv;

using util::Json;

// The directory is a macro from the build, joined to the name as adjacent string literals.
const std::string kBinary = HOLLIN_BINARY_DIR "/hollin";

// What one run of a command gave back, in-process or spawned, so that tests can check both in the
// same way.
struct RunResult {
  // Stays -1 when a pipe or the spawn fails, which no real exit status (0 to 255) or signal code
  // (128 and up) can equal.
  int code = -1;
  std::string output;  // the output stream (in-process) or all of standard output (binary)
  // In-process this holds just what went to std::cout, apart from the reply in output; for the
  // binary the two are equal.
  std::string stdoutText;
};

// Swaps std::cout for a buffer while a command runs in-process.
class CoutCapture {
 public:
  // Takes the address of buffer_'s stream buffer, so buffer_ must be declared before old_ and be
  // built first. The rdbuf call installs the new buffer and hands back the old one in one step.
  CoutCapture() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
  CoutCapture(const CoutCapture&) = delete;
  CoutCapture& operator=(const CoutCapture&) = delete;
  // Runs before buffer_ is destroyed, so std::cout is not left pointing at a dead buffer.
  ~CoutCapture() { std::cout.rdbuf(old_); }
  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* old_;
};

// Gives std::cin the text while a command runs in-process.
class CinFeed {
 public:
  explicit CinFeed(std::string text) : buffer_(std::move(text)), old_(std::cin.rdbuf(&buffer_)) {
    std::cin.clear();
  }
  CinFeed(const CinFeed&) = delete;
  CinFeed& operator=(const CinFeed&) = delete;
  // Puts the old buffer back while buffer_ still lives, and drops any end-of-file state the
  // command left by reading to the end, so later reads start fresh.
  ~CinFeed() {
    std::cin.rdbuf(old_);
    std::cin.clear();
  }

 private:
  std::stringbuf buffer_;
  std::streambuf* old_;
};

// Gives each test an empty store folder and its own configuration folder, plus helpers to run a
// command and to read the stored records. Tests share nothing on disk, so each one creates the
// accounts it needs.
class AccountCommandTest : public ::testing::Test {
 protected:
  // Makes the two outer folders but not the "hollin" folder inside the store, so tests that write
  // the credential file by hand before any command has run must create that first.
  void SetUp() override {
    std::filesystem::create_directory(folder_);
    std::filesystem::create_directory(config_);
  }

  // Builds the full command line. The --folder option goes last on every one, so a test that needs
  // another source has to call larderMain itself.
  std::vector<std::string> words(const std::vector<std::string>& args) const {
    std::vector<std::string> all{"hollin", "account"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("--folder");
    all.push_back(folder_);
    return all;
  }

  // "account ARGS --folder STORE" in this process.
  RunResult run(const std::vector<std::string>& args) const {
    std::ostringstream output;
    CoutCapture capture;
    RunResult result;
    // The reply goes to output and anything printed on std::cout to capture, which lets a test
    // tell the account's text from the "Created profile" notice.
    result.code = larderMain(words(args), nullptr, output, true);
    result.output = output.str();
    result.stdoutText = capture.text();
    return result;
  }

  // The same through the built executable, standard output captured.
  RunResult runBinary(const std::vector<std::string>& args,
                      const std::string* input = nullptr) const {
    return spawnBinary(words(args), /*killAfterNs=*/-1, input);
  }

  // Starts the executable, standard input from input through a pipe (/dev/null without); with
  // killAfterNs >= 0 kills it (SIGKILL) after that many nanoseconds.
  RunResult spawnBinary(const std::vector<std::string>& all, long killAfterNs,
                        const std::string* input = nullptr) const {
    RunResult result;
    // The child writes its standard output to index 1 and this process reads it from index 0.
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
      return result;
    }
    int inputFds[2] = {-1, -1};
    if (input != nullptr && ::pipe(inputFds) != 0) {
      return result;
    }
    // These actions run in the child in the order they are added, before the executable starts.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    if (input != nullptr) {
      posix_spawn_file_actions_adddup2(&actions, inputFds[0], STDIN_FILENO);
      // Without this the child would hold a writer of its own standard input and would not see the
      // end of it.
      posix_spawn_file_actions_addclose(&actions, inputFds[1]);
    } else {
      // Reading gives end of file at once, so a command cannot wait for input from wherever the
      // tests were started.
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    std::vector<char*> argv;
    // The pointers refer to the strings in all, which outlives the spawn call. The cast is needed
    // because posix_spawn takes char* elements; the list must end with a null pointer.
    for (const std::string& word : all) {
      argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, kBinary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    // The child has its own copy of the read end. The input is sent in one write before any output
    // is read, so it has to be short enough for the pipe's buffer, as the single line passed here
    // is; closing the write end then gives the child its end of file.
    if (input != nullptr) {
      ::close(inputFds[0]);
      // After a failed spawn no reader is left, and a write would raise SIGPIPE in the test
      // process.
      if (spawned == 0) {
        (void)!::write(inputFds[1], input->data(), input->size());
      }
      ::close(inputFds[1]);
    }
    if (spawned != 0) {
      ::close(pipeFds[0]);
      return result;
    }
    if (killAfterNs >= 0) {
      // The whole delay goes into the nanoseconds field, which must stay below 1,000,000,000; the
      // longest one used here is 770,000,000.
      timespec pause{0, killAfterNs};
      ::nanosleep(&pause, nullptr);
      ::kill(pid, SIGKILL);
    }
    char buffer[4096];
    // Ends at end of file, which comes once the last writer is gone; that is why this process
    // closed its own copy of the write end above. Reading before waitpid keeps a child with much
    // output from blocking on a full pipe.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
      result.output.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Follows the shell's convention for signals: a child ended by SIGKILL (9) gives 137.
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.stdoutText = result.output;
    return result;
  }

  // The secret of an output "<prefix><16 URL-safe characters><suffix>", or "" when it is not.
  static std::string secretBetween(const std::string& text, const std::string& prefix,
                                   const std::string& suffix) {
    // The exact length is tested first, so the prefix and suffix cannot overlap and 16 characters
    // lie between them. For "ACCESS  AK\nSECRET  " and "\n" that is 19 + 16 + 1 = 36.
    if (text.size() != prefix.size() + 16 + suffix.size() || !text.starts_with(prefix) ||
        !text.ends_with(suffix)) {
      return {};
    }
    std::string secret = text.substr(prefix.size(), 16);
    // The cast matters: std::isalnum is undefined for a negative char.
    for (char c : secret) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
        return {};
      }
    }
    return secret;
  }

  // Also false when the file exists but may not be executed; the tests that spawn it then skip
  // instead of failing.
  bool haveBinary() const { return ::access(kBinary.c_str(), X_OK) == 0; }

  std::string keysPath() const { return folder_ + "/hollin/hollin-keys.json"; }
  // Parses afresh on each call, so a test sees the file as the last command left it. Malformed
  // JSON throws, which fails the test.
  Json keys() const { return Json::parse(readText(keysPath())); }
  // Finds a record by the member name derived from both keys, so it also proves that the command
  // filed it under that name. An absent record gives a null value, which the revoke check relies
  // on.
  Json record(const std::string& access, const std::string& secret) const {
    Json all = keys();
    auto it = all.find(accounts::deriveHollinKey(access, secret));
    return it == all.end() ? Json() : *it;
  }
  // A run that must succeed; its output.
  std::string ok(const std::vector<std::string>& args) const {
    // A failed expectation does not stop the test, as gtest's ASSERT macros cannot be used in a
    // function that returns a value; the output is still returned for the caller's own check.
    RunResult result = run(args);
    EXPECT_EQ(result.code, 0) << result.output;
    return result.output;
  }

  // Members are built in this order and each needs the one before: the paths come from temp_, and
  // xdg_ takes its value from config_. Destruction runs in reverse, so the folders outlast the
  // environment change.
  TempDir temp_;
  std::string folder_ = temp_.path("store");
  std::string config_ = temp_.path("config");
  ScopedEnv xdg_{"XDG_CONFIG_HOME", config_};
};

TEST_F(AccountCommandTest, CreateWithoutSecretGeneratesOneAndWritesProfile) {
  RunResult created = run({"create", "AK"});
  ASSERT_EQ(created.code, 0) << created.output;
  // The reply must end right after the secret, so the profile notice is shown to have gone to
  // std::cout and not into it.
  const std::string secret = secretBetween(created.output, "ACCESS  AK\nSECRET  ", "\n");
  ASSERT_FALSE(secret.empty()) << created.output;
  EXPECT_EQ(created.stdoutText, "\nCreated profile store-AK\n");
  // Comparing the whole object also rules out members that were not asked for.
  EXPECT_EQ(record("AK", secret), (Json{{"access", "AK"}, {"secret", secret}}));
  EXPECT_TRUE(std::filesystem::is_directory(folder_ + "/hollin/AK"));

  // The profile store-AK joins the last part of the store's path with the access key, and holds
  // all that is needed to reach this store.
  const Json profiles = Json::parse(readText(config_ + "/quenwell-s3.json"));
  EXPECT_EQ(profiles["store-AK"],
            (Json{{"type", "folder"}, {"source", folder_}, {"access", "AK"}, {"secret", secret}}));

  // A second record for the same access key makes a look-up without secret ambiguous.
  RunResult second = run({"create", "AK", "--add-secret", "--json"});
  // In JSON form the reply has to parse as it stands, and no second profile is announced on
  // std::cout.
  ASSERT_EQ(second.code, 0) << second.output;
  const Json secondAccount = Json::parse(second.output);
  const std::string secondSecret = secondAccount["secret"];
  EXPECT_NE(secondSecret, secret);
  EXPECT_EQ(second.stdoutText, "");
  // The account's profile keeps the secret it was made with.
  EXPECT_EQ(Json::parse(readText(config_ + "/quenwell-s3.json"))["store-AK"]["secret"], secret);

  // With two secrets on file the access key alone no longer picks a record, and the reply must say
  // what is missing instead of choosing one.
  RunResult ambiguous = run({"get", "AK"});
  EXPECT_EQ(ambiguous.code, 1);
  EXPECT_EQ(ambiguous.output,
            "Could not find credentials for this account.\nSince more than one credential "
            "exists under the access name \"AK\", a --secret must be provided.");
  // The JSON form has no final newline, whereas the table form does.
  EXPECT_EQ(ok({"get", "AK", secondSecret, "--json"}),
            R"({"access":"AK","secret":")" + secondSecret + R"("})");
  EXPECT_EQ(ok({"get", "AK", secret}), "ACCESS  AK\nSECRET  " + secret + "\n");
}

// The second create differs by --readonly, so a command that overwrote or merged the record would
// show up in the file's bytes.
TEST_F(AccountCommandTest, CreateWithExistingKeysFailsAndChangesNothing) {
  ok({"create", "AK", "S1", "--log-errors", "/tmp/e.log"});
  const std::string before = readText(keysPath());
  const std::string profilesBefore = readText(config_ + "/quenwell-s3.json");
  RunResult again = run({"create", "AK", "S1", "--readonly"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.output, "Could not create credentials for this account, as they already exist");
  EXPECT_EQ(readText(keysPath()), before);
  EXPECT_EQ(readText(config_ + "/quenwell-s3.json"), profilesBefore);
}

// An update must merge into the record: what create stored, and a member the command has no option
// for here, survive a change to another setting.
TEST_F(AccountCommandTest, UpdateKeepsProxyFlagsAndPublications) {
  ok({"create", "AK", "S", "--proxy-url", "http://up", "--proxy-access", "PA", "--readonly",
      "--bucket-deletion"});
  // A publication as the www command files it.
  Json all = keys();
  all[accounts::deriveHollinKey("AK", "S")]["publications"] =
      Json::array({{{"path", "/"}, {"web-folder", "/srv/www"}, {"bucket", ""}}});
  // Written straight to the file, so the next command has to load the added member and save it
  // again.
  writeText(keysPath(), all.dump());

  // Labels are padded to the longest one plus two spaces: BUCKET-DELETION has 15 characters, so
  // values start after 17. The publications do not appear in this reply, which is why the stored
  // record is compared next.
  EXPECT_EQ(ok({"update", "AK", "--log-errors", "syslog"}),
            "ACCESS           AK\nBUCKET-DELETION  true\nLOG-ERRORS       syslog\n"
            "PROXY            http://up PA\nREADONLY         true\nSECRET           S\n");
  EXPECT_EQ(record("AK", "S"),
            (Json{{"access", "AK"},
                  {"secret", "S"},
                  {"proxy", {{"url", "http://up"}, {"access", "PA"}}},
                  {"readonly", true},
                  {"bucket-deletion", true},
                  {"log-errors", "syslog"},
                  {"publications",
                   Json::array({{{"path", "/"}, {"web-folder", "/srv/www"}, {"bucket", ""}}})}}));

  // Proxy keys without a URL change nothing; a new URL replaces the whole proxy.
  ok({"update", "AK", "S", "--proxy-secret", "ignored"});
  EXPECT_EQ(record("AK", "S")["proxy"], (Json{{"url", "http://up"}, {"access", "PA"}}));
  ok({"update", "AK", "--proxy-url", "http://other"});
  // The old proxy's access key PA is gone too, since it belonged to the replaced address.
  EXPECT_EQ(record("AK", "S")["proxy"], (Json{{"url", "http://other"}}));

  RunResult unknown = run({"update", "nobody", "--readonly"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.output,
            "Could not find credentials for this account.\nCould not find credential with "
            "access name \"nobody\".");
}

// Clearing a flag takes the inherit sub-command, which removes the member from the record instead
// of storing false.
TEST_F(AccountCommandTest, ReadonlyThenInheritMakesWritableAgain) {
  ok({"create", "AK", "S"});
  EXPECT_EQ(ok({"update", "AK", "--readonly"}), "ACCESS    AK\nREADONLY  true\nSECRET    S\n");
  EXPECT_EQ(record("AK", "S")["readonly"], true);
  // With READONLY gone the longest label has 6 characters again, so the padding shrinks from 10
  // columns to 8.
  EXPECT_EQ(ok({"inherit", "AK", "readonly"}), "ACCESS  AK\nSECRET  S\n");
  EXPECT_FALSE(record("AK", "S").contains("readonly"));
}

// Covers both halves of inherit: requests that must leave the file alone, then clearing single
// settings, a part of the proxy and finally the whole proxy.
TEST_F(AccountCommandTest, InheritClearsAndRefuses) {
  ok({"create", "AK", "S", "--proxy-url", "http://up", "--proxy-access", "PA", "--proxy-secret",
      "PS", "--log-errors", "e", "--log-debug", "d"});
  const std::string before = readText(keysPath());
  struct Refusal {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  // In the first row log_errors is a valid name and just colour is reported, yet nothing may be
  // cleared: the list is taken whole or not at all.
  const Refusal refusals[] = {
      {"unknown_name", {"inherit", "AK", "log_errors,colour"}, "Unrecognised properties:\ncolour"},
      {"access_key",
       {"inherit", "AK", "access"},
       "The property \"access\" cannot be cleared: an account must keep its access and secret "
       "keys"},
      {"unknown_account",
       {"inherit", "nobody", "readonly"},
       "Could not find credential with access name \"nobody\""},
      {"no_access", {"inherit", "", "readonly"}, "Access key was not provided"},
  };
  for (const Refusal& row : refusals) {
    SCOPED_TRACE(row.name);
    RunResult refused = run(row.args);
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.output, row.message);
    EXPECT_EQ(readText(keysPath()), before);
  }

  // Names come from the positional list and from --properties together, and an underscore may
  // stand for the hyphen. Of the proxy just the secret goes; its URL and access key stay.
  ok({"inherit", "AK", "proxy-secret,log_debug", "--properties", "log-errors"});
  EXPECT_EQ(record("AK", "S"), (Json{{"access", "AK"},
                                     {"secret", "S"},
                                     {"proxy", {{"url", "http://up"}, {"access", "PA"}}}}));
  // Clearing the URL removes the whole proxy, access key included.
  EXPECT_EQ(ok({"inherit", "AK", "proxy_url", "--json"}), R"({"access":"AK","secret":"S"})");
  EXPECT_EQ(record("AK", "S"), (Json{{"access", "AK"}, {"secret", "S"}}));
}

// The summary joins URL, access key and secret with spaces. Up to 20 characters are shown whole; a
// longer text is cut to its first 17 with "..." added, making 20 again.
TEST_F(AccountCommandTest, ProxySummary) {
  struct Case {
    const char* name;
    Json proxy;
    std::string summary;
  };
  const Case cases[] = {
      {"thirty_character_url", {{"url", "http://proxy.example.test:9000"}}, "http://proxy.exam..."},
      {"twenty_characters_whole",
       {{"url", "http://a.test"}, {"access", "AB"}, {"secret", "CDE"}},
       "http://a.test AB CDE"},
      {"twenty_one_characters_cut",
       {{"url", "http://a.test"}, {"access", "AB"}, {"secret", "CDEF"}},
       "http://a.test AB ..."},
      {"missing_parts_keep_spaces", {{"url", "http://a"}}, "http://a  "},
      {"no_url", {{"access", "AB"}}, ""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(summarizeRemote(row.proxy), row.summary);
  }

  const std::string url = "http://proxy.example.test:9000";
  ASSERT_EQ(url.size(), 30u);
  ok({"create", "AK", "S", "--proxy-url", url});
  EXPECT_EQ(ok({"get", "AK"}), "ACCESS  AK\nPROXY   http://proxy.exam...\nSECRET  S\n");
  // The shortening is for display: the JSON form gives the URL in full.
  EXPECT_EQ(ok({"get", "AK", "--json"}),
            R"({"access":"AK","proxy":{"url":"http://proxy.example.test:9000"},"secret":"S"})");
}

// Revoking takes both keys, unlike get, which can do with the access key while it is unambiguous.
TEST_F(AccountCommandTest, RevokeNeedsSecretAndSucceedsTwice) {
  ok({"create", "AK", "S"});
  ok({"create", "other", "O"});
  RunResult noSecret = run({"revoke", "AK"});
  EXPECT_EQ(noSecret.code, 1);
  EXPECT_EQ(noSecret.output, "Secret key must be provided when revoking a credential");
  // The second pass finds no such record and must still succeed silently, so a script can repeat a
  // revoke.
  for (int i = 0; i < 2; ++i) {
    RunResult revoked = run({"revoke", "AK", "S"});
    EXPECT_EQ(revoked.code, 0) << revoked.output;
    EXPECT_EQ(revoked.output, "");
  }
  EXPECT_EQ(keys().size(), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(folder_ + "/hollin/AK"));  // data stays
  // "rm" stands for "remove", which accounts do not have.
  RunResult alias = run({"rm", "other", "O"});
  EXPECT_EQ(alias.code, 1);
  EXPECT_EQ(alias.output, "Unrecognised sub-command \"rm\"");
  // The refused alias must not have touched the other account.
  EXPECT_EQ(keys().size(), 1u);
}

TEST_F(AccountCommandTest, ListAsTableAndJson) {
  // Nothing has been created yet, so the store has no credential file; that lists as an empty
  // object and is no error.
  EXPECT_EQ(ok({"list", "--json"}), "{}");
  // The account zed is made first, so the table below cannot owe its order to the order of
  // creation.
  ok({"create", "zed", "S2", "--readonly", "--proxy-url", "http://proxy.example.test:9000"});
  ok({"create", "AK", "S1", "--log-errors", "e<&>"});
  // Columns appear for the settings in use here, so there is none for bucket deletion. In AK's row
  // "e<&>" is padded by 8 to the 12 of its column, and the empty PROXY cell takes 20 + 2, hence 30
  // spaces.
  EXPECT_EQ(ok({"ls"}),
            "ACCESS  SECRET  LOG-ERRORS  PROXY                 READONLY\n"
            "AK      S1      e<&>" +
                std::string(30, ' ') +
                "\n"
                "zed     S2                  http://proxy.exam...  true\n");
  const std::string json = ok({"list", "--json"});
  EXPECT_NE(json.find(R"("log-errors":"e\u003c\u0026\u003e")"), std::string::npos) << json;
  EXPECT_EQ(Json::parse(json), keys());
}

// Checks how records are found when the access key's length does not fit in one byte: 300 modulo
// 256 is 44.
TEST_F(AccountCommandTest, LongAccessKeyUsesLengthByteModulo256) {
  const std::string access(300, 'a');
  // Filed by hand: a 300-byte name is too long for the account's folder.
  std::filesystem::create_directories(folder_ + "/hollin");
  // The member name is a literal and not a call to deriveHollinKey, so record() below finds the
  // account just as long as the derivation still yields this value. Changing the derivation would
  // orphan records already on disk.
  writeText(keysPath(), R"({"40f4baf7117fffa99f22db99c9409e252c1607f3465253d91664fcd5c95540f8":)"
                        R"({"access":")" +
                            access + R"(","secret":"secret"}})");
  EXPECT_EQ(ok({"get", access, "secret", "--json"}),
            R"({"access":")" + access + R"(","secret":"secret"})");
  ok({"update", access, "--readonly"});
  // An update that derived another name would have added a second record.
  EXPECT_EQ(keys().size(), 1u);
  EXPECT_EQ(record(access, "secret")["readonly"], true);

  // The account exists, so --add-secret is what lets this run get as far as the folder, where the
  // file system rejects the name. The failure must come without a new record being filed.
  RunResult created = run({"create", access, "other", "--add-secret"});
  EXPECT_EQ(created.code, 1);
  EXPECT_NE(created.output.find("File name too long"), std::string::npos) << created.output;
  EXPECT_EQ(keys().size(), 1u);
}

TEST_F(AccountCommandTest, FileIsCompactSortedAndPrivate) {
  ok({"create", "AK", "S", "--readonly", "--log-infos", "i", "--proxy-url", "http://u"});
  struct stat st {};
  ASSERT_EQ(::stat(keysPath().c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and special bits: the owner may read and
  // write, and nobody else has access.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A comparison of raw text, as parsing would hide added white space or a change in the order of
  // members.
  EXPECT_EQ(readText(keysPath()),
            R"({")" + accounts::deriveHollinKey("AK", "S") +
                R"(":{"access":"AK","log-infos":"i","proxy":{"url":"http://u"},"readonly":true,)"
                R"("secret":"S"}})");
}

// A file that does not parse must stop each command, those that write included, since saving would
// replace accounts that could still be recovered by hand.
TEST_F(AccountCommandTest, BrokenCredentialFileIsNeverReplaced) {
  std::filesystem::create_directories(folder_ + "/hollin");
  // The closing brace of the outer object is missing.
  const std::string broken = R"({"k":{"access":"AK","secret":"S"})";
  writeText(keysPath(), broken);
  // The first entry names its type so that the list's element type can be deduced; the plain
  // braces after it convert to that type.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"create", "AK", "S2"},
                                               {"create", "new"},
                                               {"update", "AK", "S"},
                                               {"revoke", "AK", "S"},
                                               {"list"}}) {
    SCOPED_TRACE(args[0]);
    RunResult result = run(args);
    EXPECT_EQ(result.code, 1);
    // The path has to be in the message, so the user knows which file to repair.
    EXPECT_NE(result.output.find(keysPath()), std::string::npos) << result.output;
    EXPECT_EQ(readText(keysPath()), broken);
  }
}

TEST_F(AccountCommandTest, CreateOfAnExistingAccountNeedsAddSecret) {
  ok({"create", "AK", "S1", "--readonly"});
  const std::string before = readText(keysPath());
  struct Refused {
    std::vector<std::string> args;
    std::string message;
  };
  // In turn: an existing account with no secret given, with a different secret, with --add-secret
  // but a secret already on file, and --add-secret for an account that does not exist.
  const Refused refused[] = {
      {{"create", "AK"},
       "Could not create the account \"AK\", as it already exists. To give it a further secret "
       "key, add --add-secret"},
      {{"create", "--access", "AK", "--secret", "S2", "--bucket-deletion"},
       "Could not create the account \"AK\", as it already exists. To give it a further secret "
       "key, add --add-secret"},
      {{"create", "AK", "S1", "--add-secret"},
       "Could not create credentials for this account, as they already exist"},
      {{"create", "BK", "--add-secret"},
       "Could not add a secret key to the account \"BK\", as there is no such account"},
  };
  for (const Refused& row : refused) {
    SCOPED_TRACE(util::join(row.args, " "));
    RunResult result = run(row.args);
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.output, row.message);
    EXPECT_EQ(readText(keysPath()), before);
  }
  // The refusal must come before the account's folder is made.
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/hollin/BK"));

  // Asked for, a further secret is a record of its own with only the options given.
  EXPECT_EQ(ok({"create", "AK", "S2", "--add-secret", "--json"}),
            R"({"access":"AK","secret":"S2"})");
  // The readonly flag belongs to the record of S1 and was not copied to S2, whose reply above
  // lacks it.
  EXPECT_EQ(keys().size(), 2u);
  EXPECT_EQ(record("AK", "S1")["readonly"], true);
}

TEST_F(AccountCommandTest, SecretsFromStandardInputAndFiles) {
  {
    // The block ends the feed before the next one starts, so each command gets a stream of its
    // own.
    CinFeed feed("from-stdin\n");
    EXPECT_EQ(ok({"create", "AK", "--secret-stdin", "--json"}),
              R"({"access":"AK","secret":"from-stdin"})");
  }
  {
    // The carriage return must go as well: the look-up succeeds just when the secret equals the
    // one stored from "\n" input.
    CinFeed feed("from-stdin\r\n");
    EXPECT_EQ(ok({"get", "AK", "--secret-stdin", "--json"}),
              R"({"access":"AK","secret":"from-stdin"})");
  }
  const std::string secretFile = temp_.path("secret.txt");
  writeText(secretFile, "from-file\n");
  const std::string proxyFile = temp_.path("proxy-secret.txt");
  // No newline at the end here, whereas the other file has one; both are accepted.
  writeText(proxyFile, "proxy-from-file");
  ok({"create", "BK", "--secret-file", secretFile, "--proxy-url", "http://up", "--proxy-access",
      "PA", "--proxy-secret-file", proxyFile});
  EXPECT_EQ(record("BK", "from-file")["proxy"],
            (Json{{"url", "http://up"}, {"access", "PA"}, {"secret", "proxy-from-file"}}));
  ok({"revoke", "BK", "--secret-file", secretFile});
  EXPECT_TRUE(record("BK", "from-file").is_null());

  const std::string twoLines = temp_.path("two-lines.txt");
  writeText(twoLines, "one\ntwo\n");
  const std::string empty = temp_.path("empty.txt");
  // A lone newline leaves nothing once the line end is removed, so it counts as no secret and not
  // as an empty one.
  writeText(empty, "\n");
  struct Refused {
    std::vector<std::string> args;
    std::string input;
    std::string message;
  };
  const std::string oneWay =
      "Give the secret key in one way only: --secret, --secret-stdin or --secret-file";
  // The first two rows give the secret in two ways at once and must fail even though each way is
  // usable by itself. The last row applies the same rule to the proxy's secret.
  const Refused refused[] = {
      {{"create", "CK", "S", "--secret-stdin"}, "S\n", oneWay},
      {{"create", "CK", "--secret-stdin", "--secret-file", secretFile}, "S\n", oneWay},
      {{"create", "CK", "--secret-stdin"}, "", "No secret key was given on standard input"},
      {{"create", "CK", "--secret-file", twoLines},
       "",
       "The file " + twoLines + " must hold the secret key on one line"},
      {{"create", "CK", "--secret-file", empty}, "", "The file " + empty + " holds no secret key"},
      {{"create", "CK", "--secret-file", temp_.path("missing")},
       "",
       "Could not read the secret key from " + temp_.path("missing")},
      {{"create", "CK", "--proxy-url", "http://up", "--proxy-secret", "x", "--proxy-secret-file",
        proxyFile},
       "",
       "Give the proxy-secret key in one way only: --proxy-secret or --proxy-secret-file"},
  };
  for (const Refused& row : refused) {
    SCOPED_TRACE(util::join(row.args, " "));
    // Rows that need no input get an empty stream, so the test process's real standard input is
    // not read.
    CinFeed feed(row.input);
    RunResult result = run(row.args);
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.output, row.message);
  }
  // Just AK is left, as BK was revoked above and the refused runs filed nothing.
  EXPECT_EQ(keys().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/hollin/CK"));
}

TEST_F(AccountCommandTest, ExecutableReadsTheSecretFromStandardInput) {
  if (!haveBinary()) {
    GTEST_SKIP() << "the hollin executable is not built";
  }
  // As scripts/s3-tests.sh makes its accounts.
  const std::string secret = "mainsecret0123456789abcdefghijklmnopqrst\n";
  // The input ends in a newline while the look-up below uses the secret without it, so the
  // executable must strip it as the in-process run does.
  RunResult created =
      runBinary({"create", "s3main", "--secret-stdin", "--bucket-deletion", "--json"}, &secret);
  ASSERT_EQ(created.code, 0) << created.output;
  EXPECT_EQ(record("s3main", "mainsecret0123456789abcdefghijklmnopqrst")["bucket-deletion"], true);
}

// The access key also names the account's folder in the store, so a name that the file system or
// the store would take for something else has to be refused before anything is written.
TEST_F(AccountCommandTest, AccessKeysThatCannotNameAnAccountAreRefused) {
  ok({"create", "AK", "S"});
  const std::string before = readText(keysPath());
  struct Case {
    std::string access;
    std::string message;
  };
  // The caller passes the key already quoted and escaped, as the message shows control characters
  // in the form \n, \x00 or \x7f and not raw.
  const auto refusal = [](const std::string& quoted, const std::string& reason) {
    return "The access key " + quoted + " cannot name an account: it " + reason;
  };
  // Both ".." and a key with a slash get this other message, unlike a single ".".
  const std::string slashes = "Access key must not contain \"..\" or \"/\"";
  // The key with a NUL is built with an explicit length of 3, as a plain literal would end at the
  // NUL and test "a" instead.
  const Case cases[] = {
      {".", refusal("\".\"", "would name the store's own folder or the one above it")},
      {"..", slashes},
      {"a/b", slashes},
      {".hidden", refusal("\".hidden\"", "begins with \".\", as the store's temporary files do")},
      {"a\nb", refusal("\"a\\nb\"", "contains a NUL or another control character")},
      {std::string("a\0b", 3),
       refusal("\"a\\x00b\"", "contains a NUL or another control character")},
      {"del\x7f", refusal("\"del\\x7f\"", "contains a NUL or another control character")},
      {"hollin-keys.json", refusal("\"hollin-keys.json\"", "is a name the store uses for itself")},
      {"staging", refusal("\"staging\"", "is a name the store uses for itself")},
      {"tmp_multi", refusal("\"tmp_multi\"", "is a name the store uses for itself")},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.access);
    RunResult result = run({"create", row.access, "--bucket-deletion"});
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.output, row.message);
    EXPECT_EQ(readText(keysPath()), before);
  }
  // Lists the folder itself, since a refused create could leave a stray folder or temporary file
  // that the credential file would not show.
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(folder_ + "/hollin")) {
    entries.push_back(entry.path().filename().string());
  }
  // A directory iterator gives entries in no set order.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"AK", "hollin-keys.json"}));
}

// One bad record blocks the whole file, even for commands on a good account such as AK, and revoke
// is the command that can clear it.
TEST_F(AccountCommandTest, CredentialFileWithAnUnusableAccessKeyIsRefusedUntilRepaired) {
  ok({"create", "AK", "S"});
  // As an earlier version of the command could file it.
  Json all = keys();
  const std::string key = accounts::deriveHollinKey(".", "dot");
  // The record is otherwise well formed, so the access key "." alone causes the refusal.
  all[key] = {{"access", "."}, {"secret", "dot"}, {"bucket-deletion", true}};
  writeText(keysPath(), all.dump());
  const std::string before = readText(keysPath());
  const std::string message = "The credential file " + keysPath() +
                              " cannot be used: the account filed under \"" + key +
                              "\" has the access key \".\", which would name the store's own "
                              "folder or the one above it. Remove that account with \"hollin "
                              "account revoke\" and its access and secret keys as the file holds "
                              "them, or delete the member \"" +
                              key + "\" from the file; nothing uses the file until then";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"list"},
                                               {"get", "AK", "S"},
                                               {"update", "AK", "S", "--readonly"},
                                               {"create", "BK"},
                                               {"inherit", "AK", "readonly", "--secret", "S"}}) {
    SCOPED_TRACE(args[0]);
    RunResult result = run(args);
    EXPECT_EQ(result.code, 1);
    // Searches for the message within the reply, so a command may put its own words around it.
    EXPECT_NE(result.output.find(message), std::string::npos) << result.output;
    EXPECT_EQ(readText(keysPath()), before);
  }
  // Revoke must accept a file that the other commands refuse, or the advice in the message could
  // not be followed. The get after it shows that the good account came through unharmed.
  ok({"revoke", ".", "dot"});
  EXPECT_EQ(ok({"get", "AK", "S", "--json"}), R"({"access":"AK","secret":"S"})");
}

TEST_F(AccountCommandTest, SourceAndAccessChecks) {
  std::ostringstream output;
  CoutCapture capture;
  // Calls larderMain directly, because words() would add a --folder and so name a second source.
  EXPECT_EQ(larderMain({"hollin", "account", "get", "AK", "--remote", "127.0.0.1:1"}, nullptr,
                       output, true),
            1);
  EXPECT_EQ(output.str(), "Admin and www commands cannot be run against a remote origin");

  // The run swaps std::cout again inside the outer capture; the two are undone in reverse order,
  // so the original buffer comes back.
  RunResult noAccess = run({"get"});
  EXPECT_EQ(noAccess.code, 1);
  EXPECT_EQ(noAccess.output, "Access key was not provided");
}

TEST_F(AccountCommandTest, ExecutableCreatesGetsAndRevokes) {
  if (!haveBinary()) {
    GTEST_SKIP() << "the hollin executable is not built";
  }
  RunResult created = runBinary({"create", "AK"});
  ASSERT_EQ(created.code, 0) << created.output;
  // Here the reply and the profile notice share one standard output, so the notice is part of the
  // suffix, after the blank line that separates them.
  const std::string secret =
      secretBetween(created.output, "ACCESS  AK\nSECRET  ", "\n\nCreated profile store-AK\n");
  ASSERT_FALSE(secret.empty()) << created.output;
  ASSERT_EQ(runBinary({"create", "AK", "S2", "--add-secret"}).code, 0);
  RunResult ambiguous = runBinary({"get", "AK"});
  EXPECT_EQ(ambiguous.code, 1);
  // The executable ends the error with a newline, which the in-process reply does not have.
  EXPECT_EQ(ambiguous.output,
            "Could not find credentials for this account.\nSince more than one credential "
            "exists under the access name \"AK\", a --secret must be provided.\n");
  RunResult got = runBinary({"get", "AK", secret, "--json"});
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.output, R"({"access":"AK","secret":")" + secret + R"("})");
  for (int i = 0; i < 2; ++i) {
    RunResult revoked = runBinary({"revoke", "AK", "S2"});
    EXPECT_EQ(revoked.code, 0) << revoked.output;
  }
  EXPECT_EQ(keys().size(), 1u);
  struct stat st {};
  // Checks the file's mode again, as this time a separate process wrote it.
  ASSERT_EQ(::stat(keysPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Writers killed at various moments never leave a torn or shortened credential file.
TEST_F(AccountCommandTest, ExecutableKilledMidWriteLeavesWholeFile) {
  if (!haveBinary()) {
    GTEST_SKIP() << "the hollin executable is not built";
  }
  // A big file, so the write takes long enough to be interrupted.
  std::filesystem::create_directories(folder_ + "/hollin");
  // Made an object explicitly, so it is one from the start and not null.
  Json all = Json::object();
  for (int i = 0; i < 20000; ++i) {
    const std::string access = "user" + std::to_string(i);
    all[accounts::deriveHollinKey(access, "S")] = {{"access", access}, {"secret", "S"}};
  }
  writeText(keysPath(), util::dumpJson(all));
  // A run takes most of a second here (two reads, one write), so the kills spread over it.
  for (int attempt = 0; attempt < 8; ++attempt) {
    SCOPED_TRACE(attempt);
    // Steps of 110 ms: the first run is killed at once, the last after 770 ms, so some runs may
    // well finish first.
    const long delayNs = 110'000'000L * attempt;  // 0 to 770 ms
    // The result is ignored on purpose, as both a killed and a finished run are fine. Each attempt
    // sets a different value, so each has a change to write to the file the last one left.
    spawnBinary(words({"update", "user7", "--log-errors", "e" + std::to_string(attempt)}), delayNs);
    // With exceptions turned off a torn file yields a discarded value, which the next line reports
    // clearly.
    Json now = Json::parse(readText(keysPath()), nullptr, false);
    ASSERT_FALSE(now.is_discarded()) << "torn credential file";
    // An update changes one record and adds none, so 20000 must be there whether the old file or
    // the new one is found.
    EXPECT_EQ(now.size(), all.size());
  }
}

}  // namespace
}  // namespace hollin::cli
