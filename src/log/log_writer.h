// Writing log lines off the caller's path: a LogJob says what to write where, and LogWriter
// runs the jobs on one background thread fed by a bounded queue. submit() never blocks on
// output and is safe from any thread; a full queue drops the line and counts it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "log/log_message.h"
#include "log/sys_logger.h"

namespace hollin::log {

// One line to write, decided on the caller's thread; formatted and written by the writer.
struct LogJob {
  int level = 0;
  std::string outer;
  std::string inner;
  int64_t unixMillis = 0;
  LogMessage message;
  // The system log to send the line to; null when not chosen. Must outlive the writer.
  SysLogger* sysLogger = nullptr;
  // "", "stdout", "stderr" or a file path (appended to, created with LogConsole::fileMode).
  std::string target;
};

// Log lines tell what accounts do: files made for them are private unless a setting says so.
inline constexpr unsigned kDefaultLogFileMode = 0600;

// Where "stdout" and "stderr" go (tests point them at files), and the permission bits of the
// log files the writer creates (before the process's file-creation mask).
struct LogConsole {
  int outFd = 1;
  int errFd = 2;
  unsigned fileMode = kDefaultLogFileMode;
};

// Formats the job's line and writes it to its destinations, in this order: the system log;
// the target (console, or the file: when it cannot be opened, the line with the opening
// error in place of the message goes to standard output and to the chosen system log);
// standard error for an ERROR line that did not go to the console. Write errors are
// ignored. Blocks on I/O: call it on the writer thread only.
void writeLogJob(const LogJob& job, const LogConsole& console);

class LogWriter {
 public:
  static constexpr size_t kMaxQueuedLines = 4096;
  static constexpr size_t kMaxQueuedBytes = 64u << 20;

  explicit LogWriter(LogConsole console = {}, size_t maxLines = kMaxQueuedLines,
                     size_t maxBytes = kMaxQueuedBytes);
  // Writes every queued line, then stops the thread.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Queues the job and returns at once; the thread starts with the first job. Returns false
  // when the queue already holds maxLines lines or maxBytes bytes of messages: the line is
  // dropped, and the count of dropped lines is reported on standard error once the queue
  // has drained.
  bool submit(LogJob job);

  // Waits until every queued line has been written or the time limit passed; returns true
  // when the queue is empty. For tests and orderly ends.
  bool waitIdle(std::chrono::milliseconds limit);

  uint64_t droppedLines() const;

 private:
  void run();

  const LogConsole console_;
  const size_t maxLines_;
  const size_t maxBytes_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<LogJob> queue_;
  size_t queuedBytes_ = 0;
  bool busy_ = false;
  bool stopping_ = false;
  uint64_t dropped_ = 0;
  uint64_t droppedReported_ = 0;
  std::thread thread_;
};

}  // namespace hollin::log
