// The server's logging entry: log lines for an account (or none) through the server's
// system log and background writer, and the request/response heads of the request log.
// Safe from any thread; a caller never waits for output.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "accounts/larder_access.h"
#include "log/log_level.h"
#include "log/log_message.h"
#include "log/log_writer.h"
#include "log/sys_logger.h"
#include "s3/http_types.h"

namespace hollin::s3 {

// Where the server's log lines go besides an account's own targets. The Larder is one, so it
// can be handed to every function below.
struct ServerLogSinks {
  std::unique_ptr<log::SysLogger> sysLogger;  // null when the system log cannot be used
  std::string authLog;                        // "", "syslog" or a file path
  // Writes log lines off the request path; declared after sysLogger, which it uses.
  std::unique_ptr<log::LogWriter> logWriter;
};

struct LogResult {
  int level = 0;
  int64_t unixMillis = 0;
};

// Logs the message for the account (null: server-wide destinations only) with the range
// lowest..highest (see log::chooseLogLevel). Destinations: the system log for INFO and
// ERROR; the account's target for the level; the sinks' authLog for AUTH; standard error
// for an ERROR line not written to the console. Returns the level and the line's time.
LogResult logServerMessage(const ServerLogSinks& sinks, const accounts::LarderAccess* account,
                           std::string_view outer, std::string_view inner, int lowest, int highest,
                           log::LogMessage message);

// The error's message (empty without one) in the range info..error.
void logServerError(const ServerLogSinks& sinks, const accounts::LarderAccess* account,
                    std::string_view outer, std::string_view inner, const Error* err);

// Whether an authentication trace would be written anywhere (the sinks have an authLog), and
// whether a DEBUG line for the account would (it has a debug target): a caller builds such a
// message only when it has a reader.
bool wantsAuthDump(const ServerLogSinks& sinks);
bool wantsDebug(const accounts::LarderAccess* account);

// An authentication trace (level AUTH, to the sinks' authLog). Never pass secrets.
void logAuthDump(const ServerLogSinks& sinks, const accounts::LarderAccess* account,
                 std::string_view outer, std::string_view inner, log::LogMessage message);

// The request head (formatHttpRequest) at REQUEST level under the name (the router passes
// "S3 Request"), only when the account has a requests target.
void logRequest(const ServerLogSinks& sinks, const accounts::LarderAccess* account,
                std::string_view name, const Request& request);

// The response head (the request's method, empty status, the writer's headers) at REQUEST
// level under the name ("S3 Response"), only when the account has a requests target.
void logResponse(const ServerLogSinks& sinks, const accounts::LarderAccess* account,
                 std::string_view name, std::string_view method, ResponseWriter& writer);

// A copy of the bytes plus a line break at S3DATA level under the name, only when the
// account has an S3-data target and there are bytes.
void logS3Data(const ServerLogSinks& sinks, const accounts::LarderAccess* account,
               std::string_view name, std::span<const char> bytes);

// "timing <microseconds since the epoch>" at DEBUG level under the tag.
void debugCurrentTime(const ServerLogSinks& sinks, const accounts::LarderAccess* account,
                      std::string_view tag);

// An Authorization (or Proxy-Authorization) value as logs may show it: the version-4 form
// keeps its credential (access key and scope) and signed header names, version 2 its access
// key, any other scheme only its name; the signature reads "REDACTED".
std::string redactAuthorization(std::string_view value);

// The raw query as logs may show it: the values of X-Amz-Signature, Signature and
// X-Amz-Security-Token (names compared without case, after percent-decoding) read
// "REDACTED"; everything else, X-Amz-Credential and AWSAccessKeyId among it, stays.
std::string redactQuery(std::string_view rawQuery);

// "METHOD PATH[?QUERY] PROTOCOL\r\n" followed by the headers (buildHttpHeaders). The values
// of the query's X-Amz-Signature, Signature and X-Amz-Security-Token read "REDACTED"; every
// field has its control characters escaped (log::escapeLogText).
std::string formatHttpRequest(const Request& request);

// "first status\r\n" followed by the headers (buildHttpHeaders), fields escaped.
std::string formatResponseHeadersImpl(std::string_view first, std::string_view status,
                                      const HeaderMap& headers);

// Appends one line per header name in ascending byte order, "Name: v1 v2\r\n" (all values
// of names that differ only in case on the first spelling's line), then "\r\n". Names and
// values have their control characters escaped; credentials read "REDACTED": the signature
// of an Authorization value (its credential and signed header names stay), and the whole of
// X-Amz-Security-Token and the customer keys of server-side encryption, and of
// Proxy-Authorization all but its scheme.
void buildHttpHeaders(std::string& out, const HeaderMap& headers);

}  // namespace hollin::s3
