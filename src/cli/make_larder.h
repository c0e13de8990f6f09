// The Larder of a client or server run over one data source, with the shared HTTP client.
#pragma once

#include <memory>

#include "s3/larder.h"
#include "store/store_source.h"
#include "util/error.h"
#include "util/params.h"

namespace hollin::cli {

// A Larder over the pool or folder of `source` (folder mode when a folder is given), holding
// the HTTP client for a remote source and for proxy accounts of a local store. Tests (isTest)
// read S3 error documents as the client received them. "log-auth" names the
// authentication log.
Result<std::unique_ptr<s3::Larder>> makeLarder(const store::DataSourceOptions& source,
                                               const util::ParamsMap& params, bool isTest);

}  // namespace hollin::cli
