/*
 * Turns server events into log lines, with every logging call here ending in logServerMessage,
 * which pairs the server's sinks with the account's targets and hands the message to
 * log::submitLogMessage. The request, response, data and timing functions return early when the
 * account lacks the matching target, before any text is built or copied. Request and response
 * heads are formatted here too: recognised credentials are replaced first, then fields are escaped
 * and joined into lines. No state is kept between calls; sinks, account and message arrive as
 * parameters.
 */
#include "s3/answers/server_log.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "log/log_escape.h"
#include "log/logger.h"
#include "util/hex.h"
#include "util/strings.h"

namespace hollin::s3 {
namespace {

// AUTH has no entry here because it is not an account target: its destination is the authLog of
// the sinks.
log::LogTargets targetsOf(const accounts::LarderAccess& account) {
  return log::LogTargets{
      .debug = account.debugLog,
      .s3Data = account.s3DataLog,
      .requests = account.requestsLog,
      .infos = account.infosLog,
      .errors = account.errorsLog,
  };
}

constexpr std::string_view kRedacted = "REDACTED";

// Headers whose whole value is a credential: session tokens and customer encryption keys.
bool isSecretHeader(std::string_view name) {
  // Whole names are compared, not prefixes, so related headers such as the customer key's MD5 or
  // algorithm stay readable in the log.
  static constexpr std::string_view kNames[] = {
      "x-amz-security-token",
      "x-amz-server-side-encryption-customer-key",
      "x-amz-copy-source-server-side-encryption-customer-key",
  };
  for (std::string_view secret : kNames) {
    if (util::equalsIgnoreCase(name, secret)) {
      return true;
    }
  }
  return false;
}

// Query parameters of presigned URLs whose value is a signature or a session token.
bool isSecretQueryName(std::string_view name) {
  static constexpr std::string_view kNames[] = {"X-Amz-Signature", "Signature",
                                                "X-Amz-Security-Token"};
  for (std::string_view secret : kNames) {
    if (util::equalsIgnoreCase(name, secret)) {
      return true;
    }
  }
  return false;
}

// The value of a header as the request log shows it.
std::string loggedHeaderValue(std::string_view name, std::string_view value) {
  // These two keep part of their value, so they are handled before the headers that are replaced
  // whole.
  if (util::equalsIgnoreCase(name, "authorization") ||
      util::equalsIgnoreCase(name, "proxy-authorization")) {
    return redactAuthorization(value);
  }
  if (isSecretHeader(name)) {
    return std::string(kRedacted);
  }
  return std::string(value);
}

// A percent-escaped query name, decoded, for comparing it with the names above.
std::string decodedQueryName(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    // Both digits must lie inside the text: in "%2D" at i = 0, 0 + 2 < 3 holds, while a cut-off
    // "%2" gives -1 and is copied as it stands, as is "%zz".
    const int high = i + 2 < raw.size() ? util::hexDigitValue(raw[i + 1]) : -1;
    const int low = i + 2 < raw.size() ? util::hexDigitValue(raw[i + 2]) : -1;
    if (raw[i] == '%' && high >= 0 && low >= 0) {
      // "X%2DAmz-Signature" yields 2 * 16 + 13 = 45, which is '-', so an escaped spelling still
      // matches the secret names.
      out += static_cast<char>(high * 16 + low);
      // Skips the two digits; the loop's own increment passes the percent sign.
      i += 2;
    } else {
      out += raw[i] == '+' ? ' ' : raw[i];
    }
  }
  return out;
}

}  // namespace

std::string redactAuthorization(std::string_view value) {
  // The trailing blank keeps version 4 out of this branch, since "AWS4-HMAC-SHA256" has a '4'
  // there. "AWS KEY:abc" becomes "AWS KEY:REDACTED"; without a colon nothing marks where the key
  // ends, so all after the scheme goes.
  if (value.starts_with("AWS ")) {
    const size_t colon = value.find(':');
    return colon == std::string_view::npos
               ? std::string("AWS ") + std::string(kRedacted)
               : std::string(value.substr(0, colon + 1)) + std::string(kRedacted);
  }
  if (const size_t at = value.find("Signature="); at != std::string_view::npos) {
    // The signature runs to the next comma or to the end of the value; fields after that comma are
    // kept. The 10 below is the length of "Signature=".
    const size_t end = value.find(',', at);
    std::string out(value.substr(0, at + 10));
    out += kRedacted;
    if (end != std::string_view::npos) {
      out += value.substr(end);
    }
    return out;
  }
  // For any other scheme "Basic abc" becomes "Basic REDACTED". A value without a blank could be a
  // bare credential, so none of it is shown.
  const size_t blank = value.find(' ');
  return blank == std::string_view::npos
             ? std::string(kRedacted)
             : std::string(value.substr(0, blank + 1)) + std::string(kRedacted);
}

std::string redactQuery(std::string_view rawQuery) {
  std::string out;
  // Takes one '&'-separated pair per turn and returns after the last, so empty pairs and the
  // original order survive: "a=1&&Signature=x" becomes "a=1&&Signature=REDACTED".
  for (std::string_view rest = rawQuery;;) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const size_t equals = pair.find('=');
    // The name is decoded only for the comparison; the output keeps the spelling the client sent.
    // A pair without '=' has no value to hide.
    if (equals != std::string_view::npos &&
        isSecretQueryName(decodedQueryName(pair.substr(0, equals)))) {
      out += pair.substr(0, equals + 1);
      out += kRedacted;
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) {
      return out;
    }
    out += '&';
    rest.remove_prefix(amp + 1);
  }
}

LogResult logServerMessage(const ServerLogSinks& sinks, const accounts::LarderAccess* account,
                           std::string_view outer, std::string_view inner, int lowest, int highest,
                           log::LogMessage message) {
  // The context borrows the writer and system logger from the sinks, which keep ownership; either
  // pointer may be null.
  const log::LogContext context{
      .writer = sinks.logWriter.get(),
      .sysLogger = sinks.sysLogger.get(),
      .authLog = sinks.authLog,
  };
  // Declared outside the condition so that the pointer passed below stays valid for the whole
  // call. Without an account, null is passed instead of empty targets.
  log::LogTargets targets;
  if (account != nullptr) {
    targets = targetsOf(*account);
  }
  const log::LogDecision decision =
      log::submitLogMessage(context, account != nullptr ? &targets : nullptr, outer, inner, lowest,
                            highest, std::move(message));
  return LogResult{decision.level, decision.unixMillis};
}

void logServerError(const ServerLogSinks& sinks, const accounts::LarderAccess* account,
                    std::string_view outer, std::string_view inner, const Error* err) {
  logServerMessage(sinks, account, outer, inner, log::kInfo, log::kError,
                   log::LogMessage(err != nullptr ? err->message : std::string()));
}

bool wantsAuthDump(const ServerLogSinks& sinks) { return !sinks.authLog.empty(); }

bool wantsDebug(const accounts::LarderAccess* account) {
  return account != nullptr && !account->debugLog.empty();
}

void logAuthDump(const ServerLogSinks& sinks, const accounts::LarderAccess* account,
                 std::string_view outer, std::string_view inner, log::LogMessage message) {
  // Equal bounds fix the level at AUTH. Nothing is checked here, so callers ask wantsAuthDump
  // before building a costly message.
  logServerMessage(sinks, account, outer, inner, log::kAuth, log::kAuth, std::move(message));
}

void logRequest(const ServerLogSinks& sinks, const accounts::LarderAccess* account,
                std::string_view name, const Request& request) {
  // Checked before formatting, so requests of accounts without a request log cost no redaction or
  // escaping.
  if (account == nullptr || account->requestsLog.empty()) {
    return;
  }
  logServerMessage(sinks, account, name, "", log::kRequest, log::kRequest,
                   log::LogMessage::lines(formatHttpRequest(request)));
}

void logResponse(const ServerLogSinks& sinks, const accounts::LarderAccess* account,
                 std::string_view name, std::string_view method, ResponseWriter& writer) {
  if (account == nullptr || account->requestsLog.empty()) {
    return;
  }
  // The status is passed empty, so the first line is the method and a blank, such as "GET " before
  // the line break.
  logServerMessage(sinks, account, name, "", log::kRequest, log::kRequest,
                   log::LogMessage::lines(formatResponseHeadersImpl(method, "", writer.headers())));
}

void logS3Data(const ServerLogSinks& sinks, const accounts::LarderAccess* account,
               std::string_view name, std::span<const char> bytes) {
  if (account == nullptr || account->s3DataLog.empty() || bytes.empty()) {
    return;
  }
  // The span belongs to the caller, so the message gets its own copy, which is then moved into it.
  std::string copy(bytes.data(), bytes.size());
  copy += '\n';
  logServerMessage(sinks, account, name, "", log::kS3Data, log::kS3Data,
                   log::LogMessage(std::move(copy)));
}

void debugCurrentTime(const ServerLogSinks& sinks, const accounts::LarderAccess* account,
                      std::string_view tag) {
  // Debug lines go only to an account's own debug target: without one, skip the work.
  if (!wantsDebug(account)) {
    return;
  }
  const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  logServerMessage(sinks, account, tag, "", log::kDebug, log::kDebug,
                   log::LogMessage::format("timing %d", micros));
}

std::string formatHttpRequest(const Request& request) {
  std::string out;
  log::appendEscapedLogText(out, request.method);
  out += ' ';
  log::appendEscapedLogText(out, request.path);
  if (!request.rawQuery.empty()) {
    out += '?';
    // Redaction comes before escaping, so names and separators are matched in the query as the
    // client sent it.
    log::appendEscapedLogText(out, redactQuery(request.rawQuery));
  }
  out += ' ';
  log::appendEscapedLogText(out, request.protocol);
  out += "\r\n";
  buildHttpHeaders(out, request.headers);
  return out;
}

std::string formatResponseHeadersImpl(std::string_view first, std::string_view status,
                                      const HeaderMap& headers) {
  std::string out;
  log::appendEscapedLogText(out, first);
  out += ' ';
  log::appendEscapedLogText(out, status);
  out += "\r\n";
  buildHttpHeaders(out, headers);
  return out;
}

void buildHttpHeaders(std::string& out, const HeaderMap& headers) {
  // Group the values of one name (compared without case) under its first spelling.
  std::vector<std::pair<std::string, std::vector<std::string_view>>> grouped;
  for (const auto& [name, value] : headers.entries()) {
    // A linear search keeps the groups in order of first appearance and the values of each group
    // in the order received.
    auto found = std::find_if(grouped.begin(), grouped.end(), [&](const auto& group) {
      return util::equalsIgnoreCase(group.first, name);
    });
    if (found == grouped.end()) {
      grouped.emplace_back(name, std::vector<std::string_view>{value});
    } else {
      found->second.push_back(value);
    }
  }
  // Byte order puts upper case before lower case, so "X-Id" precedes "accept". No two groups share
  // a name, so the order is fully determined.
  std::sort(grouped.begin(), grouped.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, values] : grouped) {
    log::appendEscapedLogText(out, name);
    out += ':';
    for (std::string_view value : values) {
      out += ' ';
      // Each value is redacted on its own, so a repeated Authorization header shows none of its
      // signatures. Escaping afterwards keeps a line break inside a value from starting a new
      // header line.
      log::appendEscapedLogText(out, loggedHeaderValue(name, value));
    }
    out += "\r\n";
  }
  out += "\r\n";
}

}  // namespace hollin::s3
