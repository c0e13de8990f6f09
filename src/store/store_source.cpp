/*
 * Reads the three store options from the parameters and accepts them only when a single one has a
 * value.
 */
#include "store/store_source.h"

#include "util/params.h"

namespace hollin::store {

Result<DataSourceOptions> getOneDataSource(const util::ParamsMap& params) {
  DataSourceOptions source{util::optionValue(params, "zpool"), util::optionValue(params, "folder"),
                           util::optionValue(params, "remote")};
  // Each test adds 0 or 1, so an option given as empty text counts as absent.
  const int given = !source.zpool.empty() + !source.folder.empty() + !source.remote.empty();
  if (given != 1) {
    return fail("Exactly one of --zpool, --folder, or --remote must be provided");
  }
  return source;
}

}  // namespace hollin::store
