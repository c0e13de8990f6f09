// Where a publication's pages may come from: never from the store. A web folder inside the
// store would serve the credential file and every account's objects without credentials, and
// one holding the store would do the same through its sub-folders. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "store/store_source.h"
#include "util/error.h"

namespace hollin::accounts {

// The folder the store lives in: the --folder given, or "/" + the pool's name.
std::string storeRootFolder(const store::StoreSource& source);

// Fails with "--web-folder %s must not be the store, lie inside it or contain it" when
// webFolder, with links resolved as far as it exists, is the store's folder, lies inside it or
// holds it.
Status validateWebFolder(const store::StoreSource& source, std::string_view webFolder);

// Whether realPath (a path with every link resolved, as the kernel names an open file) lies
// inside the store's folder, links of that folder resolved too. True when the store's folder
// cannot be resolved, so that nothing is served on a doubt.
bool isInsideStore(const store::StoreSource& source, std::string_view realPath);

}  // namespace hollin::accounts
