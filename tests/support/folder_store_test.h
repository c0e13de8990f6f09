// A folder store in a fresh temp folder with one account, and requests served to it through
// the router in-process, as the server would serve them.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/larder_access.h"
#include "s3/http_types.h"
#include "s3/larder.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace hollin::testing {

class FolderStoreTest : public ::testing::Test {
 protected:
  explicit FolderStoreTest(std::string access);

  void SetUp() override;

  struct Answer {
    int status = 0;
    s3::HeaderMap headers;
    std::string body;
    // The headers as they were when the status went out, and how often a status was set.
    std::vector<s3::HeaderMap::Entry> headersAtStatus;
    int statusCalls = 0;
    bool hasCode(std::string_view code) const {
      return body.find("<Code>" + std::string(code) + "</Code>") != std::string::npos;
    }
  };

  // Serves one request; contentLength -2 declares the body's size, and the body is read in
  // pieces of at most `piece` bytes.
  Answer serve(const std::string& method, const std::string& path, s3::QueryMap query = {},
               const std::vector<s3::HeaderMap::Entry>& headers = {}, std::string body = "",
               int64_t contentLength = -2, size_t piece = std::numeric_limits<size_t>::max());

  std::filesystem::path bucketDir(const std::string& bucket) const {
    return root_ / "hollin" / account_.access / bucket;
  }

  // A file as PutObject leaves it: content, the metadata record unless `meta` is null, and
  // the modification time `seconds`.`nanos`.
  static void writeObject(const std::filesystem::path& path, std::string_view content,
                          const util::Json& meta, time_t seconds, long nanos = 0);

  TempDir temp_;
  std::filesystem::path root_ = temp_.path();
  std::unique_ptr<s3::Larder> larder_;
  accounts::LarderAccess account_;
};

}  // namespace hollin::testing
