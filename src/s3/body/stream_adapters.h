// Small stream adapters: a reader that stops after a number of bytes, one that shows each run
// of bytes it reads to an observer, and the guard that gives a request its own body back.
// Each belongs to one task.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "s3/http_types.h"
#include "util/error.h"
#include "util/reader.h"

namespace hollin::s3 {

// Reads at most limit bytes of inner; a negative limit reads inner to its end.
class LimitedInputStream final : public util::Reader {
 public:
  LimitedInputStream() = default;
  LimitedInputStream(util::Reader* inner, int64_t limit) : inner_(inner), limit_(limit) {}

  // The end once limit bytes were read (or at once without inner); an error of inner is kept
  // in error() and returned.
  Result<size_t> read(std::span<char> buf) override;
  // inner is not owned; closing only detaches it, so later reads report the end.
  void close() { inner_ = nullptr; }

  int64_t bytesRead() const { return bytesRead_; }
  // The first failure of inner, if any.
  const std::optional<hollin::Error>& error() const { return error_; }

 private:
  util::Reader* inner_ = nullptr;
  int64_t limit_ = -1;
  int64_t bytesRead_ = 0;
  std::optional<hollin::Error> error_;
};

// Reads from inner and shows each run of bytes obtained to the observer before returning it.
class ObservingReader final : public util::Reader {
 public:
  using Observer = std::function<void(std::span<const char>)>;

  ObservingReader(util::Reader& inner, Observer observer)
      : inner_(inner), observer_(std::move(observer)) {}

  Result<size_t> read(std::span<char> buf) override;

 private:
  util::Reader& inner_;
  Observer observer_;
};

// Gives the request back the body reader it had when this was made, once this goes: the way
// to put a wrapper in front of a body for a while.
class RestoreBody {
 public:
  explicit RestoreBody(Request& request) : request_(request), body_(request.body) {}
  ~RestoreBody() { request_.body = body_; }
  RestoreBody(const RestoreBody&) = delete;
  RestoreBody& operator=(const RestoreBody&) = delete;

 private:
  Request& request_;
  util::Reader* body_;
};

}  // namespace hollin::s3
