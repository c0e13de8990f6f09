#include "accounts/web_folder.h"

#include <filesystem>
#include <system_error>

#include "util/format.h"

namespace hollin::accounts {
namespace {

namespace fs = std::filesystem;

// Whether inner is outer or lies below it; both absolute and clean.
bool isWithin(std::string_view inner, std::string_view outer) {
  if (outer == "/") {
    return true;
  }
  return inner == outer ||
         (inner.starts_with(outer) && inner.size() > outer.size() && inner[outer.size()] == '/');
}

std::string resolved(std::string_view path, std::error_code& ec) {
  return fs::weakly_canonical(fs::path(path), ec).lexically_normal().string();
}

std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

}  // namespace

std::string storeRootFolder(const store::StoreSource& source) {
  return source.shouldUseFolderAsPool ? source.zpool : "/" + source.zpool;
}

Status validateWebFolder(const store::StoreSource& source, std::string_view webFolder) {
  std::error_code storeFailure;
  std::error_code webFailure;
  const std::string store = withoutTrailingSlash(resolved(storeRootFolder(source), storeFailure));
  const std::string web = withoutTrailingSlash(resolved(webFolder, webFailure));
  if (storeFailure || webFailure || isWithin(web, store) || isWithin(store, web)) {
    return fail(util::formatText(
        "--web-folder %s must not be the store, lie inside it or contain it", webFolder));
  }
  return {};
}

bool isInsideStore(const store::StoreSource& source, std::string_view realPath) {
  std::error_code ec;
  const std::string store = withoutTrailingSlash(resolved(storeRootFolder(source), ec));
  return ec || store.empty() || isWithin(realPath, store);
}

}  // namespace hollin::accounts
