// Moving bytes between streams with a caller's buffer, and the object-content copies that
// catch unexpected failures. Each call uses only its own arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <source_location>
#include <span>
#include <string>

#include "util/error.h"
#include "util/reader.h"
#include "util/unique_fd.h"

namespace hollin::store {

// A byte sink written in pieces: files, response bodies.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes up to data.size() bytes; returns how many were taken (0 with no error means the
  // sink takes no more).
  virtual Result<size_t> write(std::span<const char> data) = 0;
};

// Reads an open file descriptor (not owned) from its current offset.
class FdReader final : public util::Reader {
 public:
  FdReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<size_t> read(std::span<char> buf) override;

 private:
  int fd_;
  std::string path_;
};

// Writes to an open file descriptor (not owned) at its current offset.
class FdWriter final : public Writer {
 public:
  FdWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<size_t> write(std::span<const char> data) override;

  // Starts the disk writing every few MiB while data still arrives, so the flush that makes
  // a large file durable at the end has little left to do.
  void startWritebackEarly();

 private:
  int fd_;
  std::string path_;
  bool writeback_ = false;
  int64_t position_ = 0;   // the file offset after the bytes written so far
  int64_t flushedTo_ = 0;  // writing has been started for everything before this offset
};

struct CopyOutcome {
  int64_t written = 0;  // bytes written, also when the copy failed
  Status status;
  bool readFailed = false;  // the failure was the reader's (else the writer's)
};

using ChunkCallback = std::function<void(std::span<const char>)>;

// How a copy fills its buffer: whole, or its two halves in turn, so a reader still digesting
// one half beside the copy is not overwritten while the other fills.
enum class BufferUse { Whole, HalvesInTurn };

// Copies from `reader` to `writer` through `buffer` (normally a pooled 1 MiB buffer; must
// not be empty) until the reader ends or `limit` bytes were written (limit <= 0: no limit).
// Each chunk is handed to `onChunk` (may be empty) before it is written. A read failure
// becomes "read error: %v", a write failure "write error: %v"; bytes read before a read
// error are still written. A source shorter than `limit` is no error: compare `written`.
CopyOutcome copyStream(Writer& writer, util::Reader& reader, std::span<char> buffer, int64_t limit,
                       const ChunkCallback& onChunk = {}, BufferUse use = BufferUse::Whole);

// Writes `size` bytes (or everything, when size <= 0) of `reader` into `file` at `offset`
// (when above 0), then flushes the file to disk and closes it on every way out. An exception
// escaping the reader or the copy becomes the error "%v @ %s" with its text and the source
// location of the copy's caller.
Result<int64_t> writeFileContents(util::Reader& reader, util::UniqueFd file,
                                  const std::string& path, int64_t size, int64_t offset,
                                  std::span<char> buffer,
                                  std::source_location where = std::source_location::current());

// Sends `size` bytes (or everything, when size <= 0) of `file` from `offset` to `writer`,
// closing the file on every way out; the same catching of unexpected failures.
Status readFileContents(Writer& writer, util::UniqueFd file, const std::string& path, int64_t size,
                        int64_t offset, std::span<char> buffer,
                        std::source_location where = std::source_location::current());

// One line naming a source location: "function (file:line)".
std::string describeSourceLocation(const std::source_location& where);

}  // namespace hollin::store
