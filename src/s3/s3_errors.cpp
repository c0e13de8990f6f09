/*
 * Turns an error index into an HTTP answer and one log line. writeS3Error finds the row through
 * s3ErrorRow, puts the status and, from 400 up, an XML document into the ServerWriter, then logs
 * the same row with the operation and step names. The answer stays in the writer until it is
 * flushed; nothing is sent here.
 */
#include "s3/s3_errors.h"

#include <string>

#include "log/log_level.h"
#include "s3/s3_xml.h"
#include "s3/server_log.h"
#include "s3/server_writer.h"

namespace hollin::s3 {
namespace {

// The result is dropped because Write fails only once the writer is flushed, when the answer can
// no longer change.
void writeText(ServerWriter& writer, std::string_view text) {
  (void)writer.Write(std::span<const char>(text.data(), text.size()));
}

// Missing objects, conflicts and failed conditions are part of normal traffic: they are
// logged as errors only when their message reads as one.
bool isQuietStatus(int status) {
  return status < 400 || status == 404 || status == 409 || status == 412;
}

}  // namespace

const ErrorCode& s3ErrorRow(int codeIndex) {
  // The negative test comes first, so the cast sees only values from 0 up; with 26 rows, 25 is the
  // last valid index and 26 yields InternalError.
  if (codeIndex < 0 || static_cast<size_t>(codeIndex) >= g_s3Errors.size()) {
    return g_s3Errors[kS3InternalError];
  }
  return g_s3Errors[static_cast<size_t>(codeIndex)];
}

void writeS3Error(Larder& larder, const accounts::LarderAccess* account, ServerWriter& writer,
                  const Request& request, const S3ErrorAnswer& answer) {
  (void)request;
  const ErrorCode& row = s3ErrorRow(answer.codeIndex);
  const std::string_view message =
      answer.err != nullptr ? std::string_view(answer.err->message) : std::string_view();

  if (row.status >= 400) {
    writer.Header().set("Content-Type", "application/xml");
    // The writer keeps the first status it was given, so one set earlier is what gets sent, while
    // the document and the log carry this row's.
    writer.WriteHeader(row.status);
    writeText(writer, kXmlPrologue);
    writeText(writer, "<Error>");
    writeXmlTagString(writer, "Code", row.name);
    writeXmlTagString(writer, "Resource", answer.location);
    // A 403 never says why: the reason of an authentication failure is only logged.
    if (!message.empty() && row.status != 403) {
      writeXmlTagString(writer, "Message", message);
    }
    writeText(writer, "</Error>");
  } else {
    writer.WriteHeader(row.status);
  }

  // A row 0 answer with the message "disk full" logs as "500 InternalError: error: disk full".
  const std::string logged =
      row.status >= 500 ? "error: " + std::string(message) : std::string(message);
  const int lowest = isQuietStatus(row.status) ? log::kDebug : log::kInfo;
  logServerMessage(larder, account, answer.outer, answer.inner, lowest, log::kError,
                   log::LogMessage::format("%d %s: %s", row.status, row.name, logged));
}

void writeS3Error(Larder& larder, const accounts::LarderAccess* account, ServerWriter& writer,
                  const Request& request, int codeIndex, std::string_view outer,
                  std::string_view inner, std::string_view location, const Error* err) {
  writeS3Error(larder, account, writer, request,
               S3ErrorAnswer{.codeIndex = codeIndex,
                             .outer = outer,
                             .inner = inner,
                             .location = location,
                             .err = err});
}

}  // namespace hollin::s3
