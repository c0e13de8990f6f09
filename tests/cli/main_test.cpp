// Runs the built executable to check the process entry: which stream gets what, exit codes.
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli_test_support.h"
#include "support/temp_dir.h"

namespace hollin::cli {
namespace {

// `code` stays at -1, which no test expects, when the run never starts or a signal ends it.
struct ProcessResult {
  int code = -1;
  std::string out;
  std::string err;
};

enum class Stdin { DevNull, RegularFile, Pipe };

// Runs hollin with `args`; every read is bounded by a 30 s deadline.
ProcessResult runBinary(const std::vector<std::string>& args, Stdin stdinKind,
                        const std::string& stdinFile = "") {
  ProcessResult result;
  // Checked before the fork because a failed execv would only show as exit code 127. ADD_FAILURE
  // is used since the fatal ASSERT macros need a function returning void.
  if (::access(HOLLIN_BINARY_DIR "/hollin", X_OK) != 0) {
    ADD_FAILURE() << "build the hollin target first: " HOLLIN_BINARY_DIR "/hollin is missing";
    return result;
  }
  int outPipe[2];
  int errPipe[2];
  int inPipe[2];
  // O_CLOEXEC closes the child's pipe descriptors on execv, while the copies dup2 puts on 0, 1 and
  // 2 stay open. A write end left open elsewhere would keep the parent from seeing end of file.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0 ||
      ::pipe2(inPipe, O_CLOEXEC) != 0) {
    return result;
  }
  std::vector<std::string> argv = {HOLLIN_BINARY_DIR "/hollin"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Points into the strings of `argv`, which must not change from here until execv.
  std::vector<char*> cargv;
  for (auto& arg : argv) {
    cargv.push_back(arg.data());
  }
  cargv.push_back(nullptr);

  // All allocation is done above, so the child makes only plain system calls. If execv fails,
  // _exit leaves without running exit handlers or flushing stdio buffers copied from the parent.
  const pid_t pid = ::fork();
  if (pid == 0) {
    int in = -1;
    switch (stdinKind) {
      case Stdin::DevNull:
        in = ::open("/dev/null", O_RDONLY);
        break;
      case Stdin::RegularFile:
        in = ::open(stdinFile.c_str(), O_RDONLY);
        break;
      case Stdin::Pipe:
        in = inPipe[0];
        break;
    }
    ::dup2(in, STDIN_FILENO);
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ::close(inPipe[0]);
  ::close(inPipe[1]);  // the body, if read, is empty

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  // Both pipes are polled together so that a child filling one while the other is awaited doesn't
  // block. The one-second poll timeout brings a silent child back to the deadline check.
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 1000) <= 0) {
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed write end with no data left may report POLLHUP alone; the read then returns 0 and
      // the stream counts as finished.
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
        char buf[4096];
        const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
          sinks[i]->append(buf, static_cast<size_t>(got));
        } else {
          ::close(fds[i].fd);
          // poll skips negative descriptors, and the clean-up loop below relies on the same mark
          // to avoid a second close.
          fds[i].fd = -1;
          --open;
        }
      }
    }
  }
  // A stream still open here means the deadline passed; without the kill, waitpid could block for
  // good.
  if (open > 0) {
    ::kill(pid, SIGKILL);
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) {
      ::close(fd.fd);
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST(MainBinary, StreamsAndExitCodes) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string outStart;  // standard output starts with this
    // An empty value matches any output, so such a row checks only the start.
    std::string outEnd;    // and ends with this
  };
  const std::string prog = HOLLIN_BINARY_DIR "/hollin";
  const Row rows[] = {
      {"no_command",
       {},
       1,
       "Quenwell Hollin 0.6.5\n\n" + prog + " <command> --zpool",
       prog + " help [command]\n\n"},
      {"help",
       {"help"},
       0,
       "Quenwell Hollin 0.6.5\n\n",
       "www         Create, update or list bucket website publications\n"},
      {"unknown_command",
       {"foo"},
       1,
       "Quenwell Hollin 0.6.5\n\n",
       "publications\n\nUnrecognised command \"foo\"\n"},
      {"error_then_line_end_on_stdout",
       {"invalidate", "--folder", "/nonexistent"},
       1,
       "This command must be run with a --remote, not a --zpool or --folder\n",
       ""},
      {"parse_error",
       {"serve", "--port", "x", "--folder", "f"},
       1,
       "Quenwell Hollin 0.6.5\n",
       "        --timeout <value>\n"
       "        --log-file-mode <value>\n"
       "        --max-connections <value>\n"
       "        --answer-memory <value>\n\nOption \"port\" was not given an integer: \"x\"\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ProcessResult result = runBinary(row.args, Stdin::DevNull);
    EXPECT_EQ(result.code, row.code);
    EXPECT_TRUE(result.out.starts_with(row.outStart)) << result.out;
    EXPECT_TRUE(result.out.ends_with(row.outEnd)) << result.out;
    EXPECT_EQ(result.err, "") << "nothing but the trailing line may go to standard error";
  }
}

// In a normal run (not a test) a command that reaches the server side writes its
// trailing line to standard error; the in-process tests never see it.
TEST(MainBinary, TrailingLineOnStandardErrorForRemoteCommands) {
  const ProcessResult result = runBinary({"serve", "--remote", "127.0.0.1:1"}, Stdin::DevNull);
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(result.out,
            "The \"serve\" command must be run with a --zpool or --folder, not a --remote\n");
  EXPECT_EQ(result.err, "\n");
}

// The two runs are separate processes that inherit HOME from here, so the second can list the
// profile only if the first stored it on disk.
TEST(MainBinary, ProfilesThroughHomeConfig) {
  hollin::testing::TempDir dir;
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  testing::ScopedEnv home("HOME", dir.path());
  const ProcessResult set = runBinary({"profile", "set", "p", "--folder", "/srv", "--json"},
                                      Stdin::RegularFile, HOLLIN_BINARY_DIR "/hollin");
  EXPECT_EQ(set.code, 0);
  EXPECT_EQ(set.out, R"({"source":"/srv","type":"folder"})");
  const ProcessResult list = runBinary({"profile", "list"}, Stdin::Pipe);
  EXPECT_EQ(list.code, 0);
  // The 12 blanks are 2 to fill "/srv" to the width of SOURCE, 2 between columns, 6 for the empty
  // ACCESS and 2 more between columns; the last column is not padded.
  EXPECT_EQ(list.out, "NAME  TYPE    SOURCE  ACCESS  SECRET\np     folder  /srv" +
                          std::string(12, ' ') + "\n");
}

}  // namespace
}  // namespace hollin::cli
