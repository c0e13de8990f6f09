#include "store/mount_request.h"

#include <errno.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <thread>
#include <unistd.h>

#include "util/format.h"
#include "util/strings.h"
#include "util/unique_fd.h"

namespace hollin::store {
namespace {

constexpr std::string_view kMountFailure =
    "Unexpected mount error: failed to delegate mounting a dataset";
// A reply larger than this is not a daemon's answer; stop reading there.
constexpr size_t kMaxReply = 1 << 20;

std::mutex g_pipesMutex;
MountPipes g_pipes;

using Clock = std::chrono::steady_clock;

Error timedOut(const MountPipes& pipes) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(pipes.timeLimit).count();
  if (seconds >= 1) {
    return Error{ETIMEDOUT,
                 util::formatText("%s: the mount daemon did not answer within %d seconds",
                                  kMountFailure, static_cast<int64_t>(seconds))};
  }
  return Error{ETIMEDOUT,
               util::formatText("%s: the mount daemon did not answer within %d ms", kMountFailure,
                                static_cast<int64_t>(pipes.timeLimit.count()))};
}

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 60000));
}

// Writing to a pipe whose reader went away raises SIGPIPE, which would end the process;
// block it for this thread and swallow a pending one.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &old_);
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      sigset_t pipeOnly;
      sigemptyset(&pipeOnly);
      sigaddset(&pipeOnly, SIGPIPE);
      const struct timespec zero { 0, 0 };
      while (sigtimedwait(&pipeOnly, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  bool wasPending_ = false;
};

bool replyIsSuccess(std::string_view reply) {
  return reply.empty() || reply.starts_with("OK") ||
         util::toLower(util::trimSpace(reply)).ends_with("filesystem already mounted");
}

}  // namespace

void setMountPipesForTesting(MountPipes pipes) {
  std::lock_guard lock(g_pipesMutex);
  g_pipes = std::move(pipes);
}

MountPipes currentMountPipes() {
  std::lock_guard lock(g_pipesMutex);
  return g_pipes;
}

Status sendMountRequest(std::string_view name) {
  const MountPipes pipes = currentMountPipes();
  const Clock::time_point deadline = Clock::now() + pipes.timeLimit;

  // O_NONBLOCK fails with ENXIO while the daemon has not opened its
  // end, so the wait stays bounded.
  util::UniqueFd request;
  for (;;) {
    const int fd = ::open(pipes.requestPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      request.reset(fd);
      break;
    }
    const int err = errno;
    if (err == EINTR) {
      continue;
    }
    if (err != ENXIO) {
      return fail(util::formatText("%s: %v", kMountFailure,
                                   errorFromErrno(err, "open " + pipes.requestPath)),
                  err);
    }
    if (Clock::now() >= deadline) {
      return std::unexpected(timedOut(pipes));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // The name goes in one write, so the daemon never reads half a name; the pipe is closed
  // whatever happened.
  ssize_t written;
  int writeErr = 0;
  {
    SigpipeGuard guard;
    do {
      written = ::write(request.get(), name.data(), name.size());
    } while (written < 0 && errno == EINTR);
    writeErr = written < 0 ? errno : 0;
  }
  request.reset();
  if (written <= 0) {
    const Error err = writeErr != 0 ? errorFromErrno(writeErr, "write " + pipes.requestPath)
                                    : Error{EIO, "write " + pipes.requestPath + ": 0 bytes"};
    return fail(util::formatText("%s: could not write socket data: %v", kMountFailure, err),
                err.code);
  }

  // Opening the read end of the response pipe does not wait for the daemon.
  util::UniqueFd response;
  {
    int fd;
    do {
      fd = ::open(pipes.responsePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      return std::unexpected(errorFromErrno(errno, "open " + pipes.responsePath));
    }
    response.reset(fd);
  }

  // The reply is read to its end. Linux reports no hang-up on a FIFO whose writer never came,
  // so poll() waits for the daemon instead of seeing an early end.
  std::string reply;
  char buf[256];
  for (;;) {
    const int wait = remainingMs(deadline);
    if (wait == 0) {
      return std::unexpected(timedOut(pipes));
    }
    struct pollfd pfd {
      response.get(), POLLIN, 0
    };
    const int ready = ::poll(&pfd, 1, wait);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0) {
      break;
    }
    if (ready == 0) {
      continue;
    }
    const ssize_t n = ::read(response.get(), buf, sizeof buf);
    if (n > 0) {
      reply.append(buf, static_cast<size_t>(n));
      if (reply.size() >= kMaxReply) {
        break;
      }
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      continue;
    }
    break;  // end of the reply, or a read error: reading simply stops
  }
  response.reset();

  if (replyIsSuccess(reply)) {
    return {};
  }
  return fail(util::formatText("%s: %s", kMountFailure, reply));
}

}  // namespace hollin::store
