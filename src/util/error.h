// The error value every fallible function returns, and errno translation.
// Plain values; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace hollin {

// An English message for the log and the command line, plus a code: an S3 error-table
// row in s3/, errno at the store boundary, 0 when nothing more specific applies.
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
