/*
 * Serves requests to a folder store in-process and puts files into it directly. serve builds the
 * request, hands it to the router with account_ as the caller, so no credentials are checked, and
 * returns what the recording writer caught. larder_ exists only after SetUp.
 */
#include "support/folder_store_test.h"

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>

#include "s3/answers/s3_errors.h"
#include "s3/answers/server_writer.h"
#include "s3/front/router.h"
#include "store/metadata_xattr.h"
#include "support/recording_response_writer.h"
#include "support/string_reader.h"

namespace hollin::testing {

FolderStoreTest::FolderStoreTest(std::string access) { account_.access = std::move(access); }

void FolderStoreTest::SetUp() {
  larder_ = s3::initLarderObject(root_.string());
  larder_->shouldUseFolderAsPool = true;
  account_.secret = "secret";
}

FolderStoreTest::Answer FolderStoreTest::serve(const std::string& method, const std::string& path,
                                               s3::QueryMap query,
                                               const std::vector<s3::HeaderMap::Entry>& headers,
                                               std::string body, int64_t contentLength,
                                               size_t piece) {
  s3::Request request;
  request.method = method;
  request.path = path;
  request.rawPath = path;
  request.query = std::move(query);
  for (const auto& [name, value] : headers) {
    request.headers.add(name, value);
  }
  // Only -2 is replaced; other values, -1 included, go through unchanged, so a test can declare a
  // length its body does not have.
  request.contentLength = contentLength == -2 ? static_cast<int64_t>(body.size()) : contentLength;
  StringReader reader(std::move(body), piece);
  request.body = &reader;
  RecordingResponseWriter inner;
  // Declared after inner, so it is destroyed before the writer it sends to.
  auto out = s3::openServerWriter(*larder_, inner);
  s3::Caller caller;
  caller.account = std::make_shared<const accounts::LarderAccess>(account_);
  // Answered as the front door answers a failure.
  if (auto done = s3::serveS3ForAccount(*larder_, *out, caller, request); !done) {
    s3::answerS3Error(*larder_, caller.account.get(), *out, request, request.operation,
                      done.error());
  }
  // Must come after a failure has been answered through out and before the answer is copied from
  // inner.
  s3::finishServerWriter(*larder_, out.get());
  return {inner.status, inner.headers(), inner.body, inner.headersAtStatus, inner.statusCalls};
}

void FolderStoreTest::writeObject(const std::filesystem::path& path, std::string_view content,
                                  const util::Json& meta, time_t seconds, long nanos) {
  std::filesystem::create_directories(path.parent_path());
  // The stream is a temporary that closes at the end of this statement, so the content is written
  // before the times are set.
  std::ofstream(path, std::ios::binary) << content;
  if (!meta.is_null()) {
    if (auto written = store::writeJsonMeta(path.string(), meta); !written) {
      ADD_FAILURE() << path << ": " << written.error().message;
    }
  }
  // Access time first, then modification time. Set last, since writing the content would change
  // the modification time again.
  const struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    ADD_FAILURE() << path << ": cannot set its times";
  }
}

}  // namespace hollin::testing
