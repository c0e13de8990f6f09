#include "s3/answers/s3_errors.h"

#include <cerrno>
#include <string>

#include "log/log_level.h"
#include "s3/answers/s3_xml.h"
#include "s3/answers/server_log.h"
#include "s3/answers/server_writer.h"
#include "s3/larder.h"
#include "store/datasets.h"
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

// Whether text names the store's folders (every path of the store's files lies below its
// top folder) or the account's access key (which is also a folder of the store).
bool revealsStore(const Larder& larder, const accounts::LarderAccess* account,
                  std::string_view text) {
  if (account != nullptr && !account->access.empty() &&
      text.find(account->access) != std::string_view::npos) {
    return true;
  }
  auto top = store::accountMountPath(larder, "", "");
  if (!top) {
    return false;
  }
  // The folder the store lives in, unless that is the root: then its top folder.
  std::string_view folder = *top;
  if (const size_t slash = folder.rfind('/'); slash != std::string_view::npos && slash > 0) {
    folder = folder.substr(0, slash);
  }
  return text.find(folder) != std::string_view::npos;
}

// What the client is told (see answerS3Error).
std::string_view shownMessage(const Larder& larder, const accounts::LarderAccess* account,
                              const ErrorCode& row, const S3Error& failure) {
  if (!failure.detail.empty()) {
    return failure.message;
  }
  // A 501 names what is not implemented; other 5xx tell of the store, 403s of credentials.
  const bool internal = row.status >= 500 && failure.code != S3ErrorCode::NotImplemented;
  if (internal || row.status == 403 || failure.message.empty() ||
      revealsStore(larder, account, failure.message)) {
    return row.message;
  }
  return failure.message;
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

  if (failure.answered && clientHasGone(request)) {
    // The client gave up on the answer (a reset stream, a closed connection): not a failure
    // of the server.
    const std::string_view reason = failure.detail.empty() ? failure.message : failure.detail;
    logServerMessage(larder, account, operation, failure.step, log::kInfo, log::kInfo,
                     log::LogMessage(util::formatText("request %s: cancelled by the client: %s",
                                                      request.requestId, reason)));
    return;
  }
  if (failure.answered) {
    // The status went out with the body that failed: nothing is left to answer.
  } else if (row.status >= 400 && !failure.statusOnly) {
    // Copied before the first write: the writer's headers may go out with it.
    const std::string requestId(writer.headers().get("x-amz-request-id"));
    const std::string hostId(writer.headers().get("x-amz-id-2"));
    writer.headers().set("Content-Type", "application/xml");
    writer.writeHeader(row.status);
    writeText(writer, kXmlPrologue);
    writeText(writer, "<Error>");
    writeXmlTagString(writer, "Code", row.name);
    std::string_view resource = failure.resource;
    if (resource.empty() || revealsStore(larder, account, resource)) {
      resource = request.path;
    }
    writeXmlTagString(writer, "Resource", resource);
    if (const std::string_view shown = shownMessage(larder, account, row, failure);
        !shown.empty()) {
      writeXmlTagString(writer, "Message", shown);
    }
    for (const auto& [name, value] : failure.extra) {
      writeXmlTagString(writer, name, value);
    }
    if (!requestId.empty()) {
      writeXmlTagString(writer, "RequestId", requestId);
    }
    if (!hostId.empty()) {
      writeXmlTagString(writer, "HostId", hostId);
    }
    writeText(writer, "</Error>");
  } else {
    writer.writeHeader(row.status);
  }

  const std::string_view reason = failure.detail.empty() ? failure.message : failure.detail;
  const std::string logged =
      row.status >= 500 ? "error: " + std::string(reason) : std::string(reason);
  const int lowest = isQuietStatus(row.status) ? log::kDebug : log::kInfo;
  const std::string line = request.requestId.empty()
                               ? util::formatText("%d %s: %s", row.status, row.name, logged)
                               : util::formatText("request %s: %d %s: %s", request.requestId,
                                                  row.status, row.name, logged);
  logServerMessage(larder, account, operation, failure.step, lowest, log::kError,
                   log::LogMessage(line));
}

}  // namespace hollin::s3
