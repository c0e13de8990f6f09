/*
 * Runs a program to its end and returns its standard output, with a failure status built from its
 * error output, exit code or signal. runCommand spawns the child with its output on two pipes,
 * drain empties both, and waitpid then collects the exit. Draining comes before waiting, because a
 * child blocked on a full pipe would never exit. lookPath is a separate search for an executable
 * and starts nothing.
 */
#include "store/command_runner.h"

#include <array>
#include <cstdlib>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/format.h"
#include "util/strings.h"
#include "util/unique_fd.h"

extern char** environ;

namespace hollin::store {
namespace {

struct Pipe {
  util::UniqueFd read;
  util::UniqueFd write;
};

Result<Pipe> makePipe() {
  int fds[2];
  // Close-on-exec keeps these descriptors out of spawned programs; the child gets only the copies
  // dup2 makes, which lack the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(errorFromErrno(errno, "pipe"));
  }
  return Pipe{util::UniqueFd(fds[0]), util::UniqueFd(fds[1])};
}

// Posix spawn file actions with guaranteed destruction.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

// Reads both pipes until both reach their end, so neither can fill up and stall the child.
void drain(int outFd, int errFd, std::string& out, std::string& err) {
  std::array<char, 16384> buf{};
  struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // poll skips negative descriptors and leaves their revents at 0, so a finished pipe drops
      // out. A hangup without data also gets through, and read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n > 0) {
        sinks[i]->append(buf.data(), static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

std::string exitText(int status) {
  if (WIFEXITED(status)) {
    return util::formatText("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    // SIGKILL gives "signal: KILL"; a signal without a name is shown by its number.
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    return util::formatText("signal: %s", name ? name : std::to_string(WTERMSIG(status)));
  }
  return util::formatText("wait status %d", status);
}

// Directories may carry the execute bit too, hence the regular-file test.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::string> lookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (isExecutableFile(program)) {
      return program;
    }
    return fail(util::formatText("exec: %q: not an executable file", program), ENOENT);
  }
  const char* pathEnv = ::getenv("PATH");
  if (pathEnv != nullptr && !program.empty()) {
    for (const std::string& dir : util::split(pathEnv, ":")) {
      // An empty PATH entry means the current directory: ":/bin" tries "./tool" first.
      const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
      if (isExecutableFile(candidate)) {
        return candidate;
      }
    }
  }
  return fail(util::formatText("exec: %q: executable file not found in $PATH", program), ENOENT);
}

CommandOutcome runCommand(const std::string& program, const std::vector<std::string>& args) {
  CommandOutcome outcome;
  auto outPipe = makePipe();
  auto errPipe = outPipe ? makePipe() : Result<Pipe>(std::unexpected(outPipe.error()));
  if (!outPipe || !errPipe) {
    outcome.status = std::unexpected(!outPipe ? outPipe.error() : errPipe.error());
    return outcome;
  }

  std::vector<char*> argv;
  // Two extra slots: the program's own name in front and the closing null pointer. The pointers
  // borrow from program and args.
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);

  SpawnActions actions;
  // A child that reads its input meets the end at once instead of waiting on the caller's.
  posix_spawn_file_actions_addopen(&actions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.actions, outPipe->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions.actions, errPipe->write.get(), STDERR_FILENO);

  pid_t pid = -1;
  const int spawnErr =
      ::posix_spawnp(&pid, program.c_str(), &actions.actions, nullptr, argv.data(), environ);
  // While the parent holds a write end, that pipe never reaches its end and drain would wait
  // forever.
  outPipe->write.reset();
  errPipe->write.reset();
  // posix_spawnp returns its error code instead of setting errno; on failure there is no child to
  // wait for.
  if (spawnErr != 0) {
    outcome.status =
        std::unexpected(errorFromErrno(spawnErr, util::formatText("exec: %q", program)));
    return outcome;
  }

  std::string errText;
  drain(outPipe->read.get(), errPipe->read.get(), outcome.output, errText);

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);

  // Error output outranks the exit code: "warn" with exit 0 still fails, with that text as the
  // message. Standard output already read is kept.
  if (!errText.empty()) {
    if (errText.back() == '\n') {
      errText.pop_back();
    }
    outcome.status = fail(std::move(errText));
  } else if (waited < 0) {
    outcome.status = std::unexpected(errorFromErrno(errno, "wait"));
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    outcome.status = fail(exitText(status));
  }
  return outcome;
}

}  // namespace hollin::store
