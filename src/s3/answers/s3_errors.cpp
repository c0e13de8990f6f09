#include "s3/answers/s3_errors.h"

#include <cerrno>
#include <string>

#include "log/log_level.h"
#include "s3/answers/s3_xml.h"
#include "s3/answers/server_log.h"
#include "s3/answers/server_writer.h"
#include "util/format.h"

namespace hollin::s3 {
namespace {

void writeText(ServerWriter& writer, std::string_view text) {
  (void)writer.write(std::span<const char>(text.data(), text.size()));
}

// Missing objects, conflicts and failed conditions are part of normal traffic: they are
// logged as errors only when their message reads as one.
bool isQuietStatus(int status) {
  return status < 400 || status == 404 || status == 409 || status == 412;
}

}  // namespace

const ErrorCode& s3ErrorRow(S3ErrorCode code) {
  const auto index = static_cast<size_t>(code);
  return index < g_s3Errors.size() ? g_s3Errors[index] : g_s3Errors[0];
}

S3ErrorCode s3CodeForErrno(int err, S3ErrorCode missing) {
  switch (err) {
    case ENOENT:
      return missing;
    case EACCES:
    case EPERM:
    case EROFS:
      return S3ErrorCode::AccessDenied;
    case ENAMETOOLONG:
    case EINVAL:
    case E2BIG:  // an attribute value larger than the file system keeps
      return S3ErrorCode::InvalidArgument;
    case ELOOP:
      return S3ErrorCode::InvalidRequest;
    case ECANCELED:  // a write or delete condition refused
      return S3ErrorCode::PreconditionFailed;
    default:  // ENOSPC, EDQUOT, EIO and the unexpected
      return S3ErrorCode::InternalError;
  }
}

bool isStorageFailure(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
    case EIO:
    case ESTALE:  // a network file system lost track of a file another host changed
    case EMFILE:
    case ENFILE:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

S3Error s3ErrorFromStore(const Error& err, std::string step, S3ErrorCode missing) {
  S3Error failure = s3Error(s3CodeForErrno(err.code, missing), err.message, std::move(step));
  failure.storage = isStorageFailure(err.code);
  return failure;
}

void answerS3Error(Larder& larder, const accounts::LarderAccess* account, ServerWriter& writer,
                   const Request& request, std::string_view operation, const S3Error& failure) {
  const ErrorCode& row = s3ErrorRow(failure.code);
  const std::string_view message = failure.message;

  if (failure.answered) {
    // The status went out with the body that failed: nothing is left to answer.
  } else if (row.status >= 400 && !failure.statusOnly) {
    writer.headers().set("Content-Type", "application/xml");
    writer.writeHeader(row.status);
    writeText(writer, kXmlPrologue);
    writeText(writer, "<Error>");
    writeXmlTagString(writer, "Code", row.name);
    writeXmlTagString(writer, "Resource",
                      failure.resource.empty() ? std::string_view(request.path) : failure.resource);
    // A 403 never says why: the reason of an authentication failure is only logged.
    if (!message.empty() && row.status != 403) {
      writeXmlTagString(writer, "Message", message);
    }
    writeText(writer, "</Error>");
  } else {
    writer.writeHeader(row.status);
  }

  const std::string logged =
      row.status >= 500 ? "error: " + std::string(message) : std::string(message);
  const int lowest = isQuietStatus(row.status) ? log::kDebug : log::kInfo;
  const std::string line = request.requestId.empty()
                               ? util::formatText("%d %s: %s", row.status, row.name, logged)
                               : util::formatText("request %s: %d %s: %s", request.requestId,
                                                  row.status, row.name, logged);
  logServerMessage(larder, account, operation, failure.step, lowest, log::kError,
                   log::LogMessage(line));
}

}  // namespace hollin::s3
