/*
 * Turns a host such as "b.s3.test" into the bucket "b" and rewrites the request to path style. The
 * domain list is parsed beforehand into the bare lower-case form that bucketFromHost compares
 * against.
 */
#include "s3/front/virtual_host.h"

#include "util/strings.h"

namespace hollin::s3 {

std::vector<std::string> parseVirtualHostDomains(std::string_view list) {
  std::vector<std::string> domains;
  for (const std::string& piece : util::split(list, ",")) {
    std::string domain = util::toLower(util::trimSpace(piece));
    // bucketFromHost checks the separating dot itself, so ".s3.test" must be stored as "s3.test"
    // to match.
    while (!domain.empty() && domain.front() == '.') {
      domain.erase(0, 1);
    }
    if (!domain.empty()) {
      domains.push_back(std::move(domain));
    }
  }
  return domains;
}

std::string bucketFromHost(std::string_view host, const std::vector<std::string>& domains) {
  if (domains.empty() || host.empty() || host.front() == '[') {
    return {};
  }
  // The port goes first, since in "b.s3.test.:9000" the trailing dot is last only without it.
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (!host.empty() && host.back() == '.') {
    host.remove_suffix(1);  // the fully qualified form
  }
  const std::string lower = util::toLower(host);
  for (const std::string& domain : domains) {
    // For "b.s3.test" under "s3.test", 9 > 8 and the dot at index 1 leave "b"; the first matching
    // domain wins.
    if (lower.size() > domain.size() + 1 && lower.ends_with(domain) &&
        lower[lower.size() - domain.size() - 1] == '.') {
      return lower.substr(0, lower.size() - domain.size() - 1);
    }
  }
  return {};
}

bool applyVirtualHost(Request& request, const std::vector<std::string>& domains) {
  std::string bucket = bucketFromHost(request.host, domains);
  if (bucket.empty()) {
    return false;
  }
  const std::string prefix = "/" + bucket;
  auto withPrefix = [&](const std::string& path) {
    return path.starts_with('/') ? prefix + path : prefix + "/" + path;
  };
  request.path = withPrefix(request.path);
  request.rawPath = withPrefix(request.rawPath);
  request.target = withPrefix(request.target);
  request.virtualBucket = std::move(bucket);
  return true;
}

}  // namespace hollin::s3
