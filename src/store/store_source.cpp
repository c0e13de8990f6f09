#include "store/store_source.h"

namespace hollin::store {
namespace {

std::string valueOf(const util::ParamsMap& params, std::string_view name) {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

}  // namespace

Result<DataSourceOptions> getOneDataSource(const util::ParamsMap& params) {
  DataSourceOptions source{valueOf(params, "zpool"), valueOf(params, "folder"),
                           valueOf(params, "remote")};
  const int given = !source.zpool.empty() + !source.folder.empty() + !source.remote.empty();
  if (given != 1) {
    return fail("Exactly one of --zpool, --folder, or --remote must be provided");
  }
  return source;
}

}  // namespace hollin::store
