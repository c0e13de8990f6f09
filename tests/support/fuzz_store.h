// A folder store for the fuzz targets that serve whole requests: one account ("fuzz-access")
// with a bucket of a few objects, a publication of a web folder beside the bucket, made once
// per process through the same commands and front door a user would use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "accounts/larder_access.h"
#include "s3/http_types.h"
#include "s3/larder.h"

namespace hollin::testing {

inline constexpr std::string_view kFuzzAccess = "fuzz-access";
inline constexpr std::string_view kFuzzSecret = "fuzz-secret-0123456789abcdef";

struct FuzzStore {
  std::string root;
  std::unique_ptr<s3::Larder> larder;
  accounts::LarderAccess account;
};

// The store, made in `folder` (which must be empty) on the first call.
FuzzStore& fuzzStore(const std::string& folder);

struct Served {
  int status = 0;
  std::string body;
};

// Serves the request as `account` (past authentication), its body read in `pieces`.
Served serveAs(FuzzStore& store, const accounts::LarderAccess& account, s3::Request& request,
               std::string_view body, std::vector<size_t> pieces = {});

// Serves the request through the server's entry (Larder::serveHttp): every door,
// authentication and publications included.
Served serveUnauthenticated(FuzzStore& store, s3::Request& request, std::string_view body,
                            std::vector<size_t> pieces = {});

}  // namespace hollin::testing
