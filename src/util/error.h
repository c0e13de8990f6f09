// The error value every fallible function returns, and errno translation.
// Plain values; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace hollin {

// An English message for the log and the command line, plus the errno that caused it (0 when
// no system call failed). S3 failures have their own type, s3::S3Error.
struct Error {
  int code = 0;
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, int code = 0) {
  return std::unexpected(Error{code, std::move(message)});
}

// Returns the errno description ("No such file or directory"); thread-safe, unlike strerror.
std::string errnoText(int err);

// "context: description", with code = err.
Error errorFromErrno(int err, std::string_view context);

// Prefixes "context: " to an error's message on its way up.
Error withContext(Error err, std::string_view context);

}  // namespace hollin
