/*
 * Connects request handling to the logger: it turns the server's and the account's settings into
 * log targets and passes each message to submitLogMessage through logServerMessage. The request,
 * response, data and timing helpers first check that the account has a target for their level, so
 * that no text is built for nothing. The formatting functions at the end render requests and
 * headers as HTTP-style text for those messages.
 */
#include "s3/answers/server_log.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "log/logger.h"
#include "s3/larder.h"
#include "util/strings.h"

namespace hollin::s3 {
namespace {

// The result holds views of the account's settings, so it must not be kept beyond the account.
log::LogTargets targetsOf(const accounts::LarderAccess& account) {
  return log::LogTargets{
      .debug = account.debugLog,
      .s3Data = account.s3DataLog,
      .requests = account.requestsLog,
      .infos = account.infosLog,
      .errors = account.errorsLog,
  };
}

}  // namespace

LogResult logServerMessage(const Larder& larder, const accounts::LarderAccess* account,
                           std::string_view outer, std::string_view inner, int lowest, int highest,
                           log::LogMessage message) {
  const log::LogContext context{
      .writer = larder.logWriter.get(),
      .sysLogger = larder.sysLogger.get(),
      .authLog = larder.authLog,
  };
  // These views may live on the stack because submitLogMessage copies the chosen target into the
  // job before it returns.
  log::LogTargets targets;
  if (account != nullptr) {
    targets = targetsOf(*account);
  }
  // A null account is passed on as null, which leaves the system log, the AUTH target and, for
  // errors, standard error.
  const log::LogDecision decision =
      log::submitLogMessage(context, account != nullptr ? &targets : nullptr, outer, inner, lowest,
                            highest, std::move(message));
  return LogResult{decision.level, decision.unixMillis};
}

// A null err logs an empty message. The INFO to ERROR range lets the message text decide the
// level.
void logServerError(const Larder& larder, const accounts::LarderAccess* account,
                    std::string_view outer, std::string_view inner, const Error* err) {
  logServerMessage(larder, account, outer, inner, log::kInfo, log::kError,
                   log::LogMessage(err != nullptr ? err->message : std::string()));
}

// Lets callers test for an AUTH target before they gather the material for logAuthDump.
bool wantsAuthDump(const Larder& larder) { return !larder.authLog.empty(); }

bool wantsDebug(const accounts::LarderAccess* account) {
  return account != nullptr && !account->debugLog.empty();
}

// Lowest and highest are both AUTH, so words such as "error" in the dump cannot raise its level.
void logAuthDump(const Larder& larder, const accounts::LarderAccess* account,
                 std::string_view outer, std::string_view inner, log::LogMessage message) {
  logServerMessage(larder, account, outer, inner, log::kAuth, log::kAuth, std::move(message));
}

void logRequest(const Larder& larder, const accounts::LarderAccess* account, std::string_view name,
                const Request& request) {
  // REQUEST lies below INFO, so without a requests target the line would have no destination and
  // formatting it would be wasted.
  if (account == nullptr || account->requestsLog.empty()) {
    return;
  }
  logServerMessage(larder, account, name, "", log::kRequest, log::kRequest,
                   log::LogMessage(formatHttpRequest(request)));
}

void logResponse(const Larder& larder, const accounts::LarderAccess* account, std::string_view name,
                 const Request& request, ResponseWriter& writer) {
  if (account == nullptr || account->requestsLog.empty()) {
    return;
  }
  // The status is passed as empty, so the first line holds just the request's method and a space
  // before the header lines.
  logServerMessage(
      larder, account, name, "", log::kRequest, log::kRequest,
      log::LogMessage(formatResponseHeadersImpl(request.method, "", writer.headers())));
}

void logS3Data(const Larder& larder, const accounts::LarderAccess* account, std::string_view name,
               std::span<const char> bytes) {
  if (account == nullptr || account->s3DataLog.empty() || bytes.empty()) {
    return;
  }
  // The writer thread reads the message after this call, when the caller's buffer may be gone, so
  // the bytes are copied.
  std::string copy(bytes.data(), bytes.size());
  copy += '\n';
  logServerMessage(larder, account, name, "", log::kS3Data, log::kS3Data,
                   log::LogMessage(std::move(copy)));
}

void debugCurrentTime(const Larder& larder, const accounts::LarderAccess* account,
                      std::string_view tag) {
  // Debug lines go only to an account's own debug target: without one, skip the work.
  if (!wantsDebug(account)) {
    return;
  }
  const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // The number is kept as an argument and turned into text only on the writer thread.
  logServerMessage(larder, account, tag, "", log::kDebug, log::kDebug,
                   log::LogMessage::format("timing %d", micros));
}

std::string formatHttpRequest(const Request& request) {
  std::string out = request.method;
  out += ' ';
  out += request.path;
  // The question mark appears only with a query: path "/b/k" and query "x=1" give "/b/k?x=1",
  // while an empty query gives "/b/k".
  if (!request.rawQuery.empty()) {
    out += '?';
    out += request.rawQuery;
  }
  out += ' ';
  out += request.protocol;
  out += "\r\n";
  buildHttpHeaders(out, request.headers);
  return out;
}

// For example, "HTTP/1.1" and "404 Not Found" give "HTTP/1.1 404 Not Found" and a line break, then
// the headers. The space after first stays even when status is empty.
std::string formatResponseHeadersImpl(std::string_view first, std::string_view status,
                                      const HeaderMap& headers) {
  std::string out(first);
  out += ' ';
  out += status;
  out += "\r\n";
  buildHttpHeaders(out, headers);
  return out;
}

// Appends to out, one line for each distinct name. The entries X-A: 1, b: 2 and x-a: 3 become
// "X-A: 1 3" and then "b: 2".
void buildHttpHeaders(std::string& out, const HeaderMap& headers) {
  // Group the values of one name (compared without case) under its first spelling.
  std::vector<std::pair<std::string, std::vector<std::string_view>>> grouped;
  for (const auto& [name, value] : headers.entries()) {
    auto found = std::find_if(grouped.begin(), grouped.end(), [&](const auto& group) {
      return util::equalsIgnoreCase(group.first, name);
    });
    if (found == grouped.end()) {
      grouped.emplace_back(name, std::vector<std::string_view>{value});
    } else {
      found->second.push_back(value);
    }
  }
  // Sorting makes the output independent of the order in which different names were added. The
  // comparison is by character code, so "X-A" comes before "b". Values within a group keep their
  // original order.
  std::sort(grouped.begin(), grouped.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, values] : grouped) {
    out += name;
    out += ':';
    for (std::string_view value : values) {
      out += ' ';
      out += value;
    }
    out += "\r\n";
  }
  // The empty line that ends an HTTP header block is written even when there are no headers.
  out += "\r\n";
}

}  // namespace hollin::s3
