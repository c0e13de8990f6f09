// A folder store in a fresh temp folder with one account, and requests served to it through
// the router in-process, as the server would serve them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "recording_response_writer.h"
#include "s3/router.h"
#include "s3/server_writer.h"
#include "string_reader.h"

namespace hollin::s3::testing {

class FolderStoreTest : public ::testing::Test {
 protected:
  // The access name also becomes part of the temp folder's name and of the bucket paths, so it has
  // to be usable as a folder name.
  explicit FolderStoreTest(std::string access) { account_.access = std::move(access); }

  void SetUp() override {
    // The access name, process id and test name together keep tests apart that run at the same
    // time in different processes.
    root_ = std::filesystem::temp_directory_path() /
            ("hollin-" + account_.access + "-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was stopped before TearDown may have left a folder of the same name, and process
    // ids are used again.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    larder_ = initLarderObject(root_.string());
    larder_->shouldUseFolderAsPool = true;
    account_.secret = "secret";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  struct Answer {
    int status = 0;
    HeaderMap headers;
    std::string body;
    bool hasCode(std::string_view code) const {
      return body.find("<Code>" + std::string(code) + "</Code>") != std::string::npos;
    }
  };

  // Serves one request; contentLength -2 declares the body's size, and the body is read in
  // pieces of at most `piece` bytes.
  Answer serve(const std::string& method, const std::string& path, QueryMap query = {},
               const std::vector<HeaderMap::Entry>& headers = {}, std::string body = "",
               int64_t contentLength = -2, size_t piece = std::numeric_limits<size_t>::max()) {
    Request request;
    request.method = method;
    // Both paths get the same text and nothing is decoded here, so a test passes the path as the
    // handlers should see it.
    request.path = path;
    request.rawPath = path;
    request.query = std::move(query);
    for (const auto& [name, value] : headers) {
      request.headers.add(name, value);
    }
    // Any value other than -2 is passed on as it is, so a test can declare a size that differs
    // from the body, or -1.
    request.contentLength = contentLength == -2 ? static_cast<int64_t>(body.size()) : contentLength;
    // The request keeps only a pointer to this reader, so the reader has to live until the request
    // has been served.
    StringReader reader(std::move(body), piece);
    request.body = &reader;
    RecordingResponseWriter inner;
    auto out = openServerWriter(*larder_, inner);
    serveS3ForAccount(*larder_, *out, account_, request);
    // The writer is finished before the answer is taken from the inner one, in the order serve,
    // finish, read.
    finishServerWriter(*larder_, out.get());
    return {inner.status, inner.headers(), inner.body};
  }

  // Gives the folder where the store keeps a bucket of this account, so tests can look past the
  // answers at the files.
  std::filesystem::path bucketDir(const std::string& bucket) const {
    return root_ / "hollin" / account_.access / bucket;
  }

  std::filesystem::path root_;
  std::unique_ptr<Larder> larder_;
  accounts::LarderAccess account_;
};

}  // namespace hollin::s3::testing
