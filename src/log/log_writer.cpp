/*
 * Moves log output onto one background thread. submit() queues a job under the mutex and wakes
 * run(), which takes jobs out in order and calls writeLogJob() with the mutex released, so callers
 * don't wait for I/O. The queue, its byte count, the flags and the drop counters are shared and
 * touched only under that mutex. Destruction sets the stop flag, and the thread ends once the
 * queue is empty.
 */
#include "log/log_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <string_view>
#include <system_error>
#include <unistd.h>

#include "log/log_escape.h"
#include "log/log_level.h"
#include "log/log_line.h"
#include "util/error.h"
#include "util/format.h"
#include "util/unique_fd.h"

namespace hollin::log {
namespace {

// Write errors are ignored: a log line has nowhere better to go.
void writeAll(int fd, std::string_view text) {
  // A short write leaves the rest for the next round; EINTR repeats the call, and any other
  // failure abandons the remainder.
  while (!text.empty()) {
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      return;
    }
    text.remove_prefix(static_cast<size_t>(wrote));
  }
}

// Counted in submit() and subtracted in run(), so both calls must give the same size for a job; it
// uses text lengths, which moving the job keeps.
size_t jobSize(const LogJob& job) {
  return sizeof(LogJob) + job.message.approximateSize() + job.outer.size() + job.inner.size() +
         job.target.size();
}

}  // namespace

void writeLogJob(const LogJob& job, const LogConsole& console) {
  const std::string label = formatLogLabel(escapeLogText(job.outer), escapeLogText(job.inner));
  // The line and its line break go out in one write, so lines of concurrent writers to one
  // file never interleave.
  std::string line = formatLogLine(job.level, label, job.unixMillis, job.message.text()) + "\n";
  // Views line's buffer, so it is invalid once line is reassigned below.
  const std::string_view bare(line.data(), line.size() - 1);
  if (job.sysLogger != nullptr) {
    job.sysLogger->send(job.level, bare);
  }
  bool toConsole = false;
  if (job.target == "stdout") {
    writeAll(console.outFd, line);
    toConsole = true;
  } else if (job.target == "stderr") {
    writeAll(console.errFd, line);
    toConsole = true;
  } else if (!job.target.empty()) {
    const util::UniqueFd file(
        ::open(job.target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, console.fileMode));
    // Saved before later calls can overwrite errno.
    const int openErrno = errno;
    if (file) {
      writeAll(file.get(), line);
    } else {
      const Error err = errorFromErrno(openErrno, "open " + job.target);
      line = formatLogLine(job.level, label, job.unixMillis, escapeLogText(err.message)) + "\n";
      writeAll(console.outFd, line);
      if (job.sysLogger != nullptr) {
        job.sysLogger->send(job.level, std::string_view(line.data(), line.size() - 1));
      }
    }
  }
  if (job.level == kError && !toConsole) {
    writeAll(console.errFd, line);
  }
}

LogWriter::LogWriter(LogConsole console, size_t maxLines, size_t maxBytes)
    : console_(console), maxLines_(maxLines), maxBytes_(maxBytes) {}

LogWriter::~LogWriter() {
  {
    // Setting the flag under the mutex keeps run() from missing the wake-up between its check and
    // its sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

bool LogWriter::submit(LogJob job) {
  const size_t size = jobSize(job);
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= maxLines_ || queuedBytes_ + size > maxBytes_) {
      ++dropped_;
      return false;
    }
    // The new thread blocks on the mutex until the job is queued; after a failed start the next
    // submit() tries again.
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread(&LogWriter::run, this);
      } catch (const std::system_error&) {
        ++dropped_;
        return false;
      }
    }
    queue_.push_back(std::move(job));
    queuedBytes_ += size;
  }
  wake_.notify_one();
  return true;
}

bool LogWriter::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // busy_ covers a job already off the queue but still being written.
  return idle_.wait_for(lock, limit, [&] { return queue_.empty() && !busy_; });
}

uint64_t LogWriter::droppedLines() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void LogWriter::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // Empty after the wait means stopping, so queued lines go out first.
    if (queue_.empty()) {
      break;
    }
    LogJob job = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= jobSize(job);
    busy_ = true;
    lock.unlock();
    writeLogJob(job, console_);
    lock.lock();
    // Reports only new drops: 7 dropped with 5 reported gives 2. busy_ stays set, so waitIdle()
    // also waits for this line.
    if (queue_.empty() && dropped_ > droppedReported_) {
      const uint64_t lost = dropped_ - droppedReported_;
      droppedReported_ = dropped_;
      lock.unlock();
      writeAll(console_.errFd,
               util::formatText("hollin: %d log lines dropped: the log queue was full\n", lost));
      lock.lock();
    }
    busy_ = false;
    // Checked again because submit() may have queued jobs while the mutex was free.
    if (queue_.empty()) {
      idle_.notify_all();
    }
  }
}

}  // namespace hollin::log
