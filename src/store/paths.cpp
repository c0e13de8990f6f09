/*
 * Works on path text alone and never asks the file system, so links and missing files make no
 * difference to a result. Each helper first tests whether the text is already clean and pays for
 * splitting and rebuilding only when it is not. Parents, base names and containment are then taken
 * from the cleaned form, which lets them cut at the last slash or compare prefixes byte by byte.
 */
#include "store/paths.h"

#include <vector>

namespace hollin::store {

namespace {

// No empty, "." or ".." part and no trailing slash ("/" itself is clean): most paths are,
// and those are returned as they are without being taken apart.
bool alreadyClean(std::string_view path) {
  if (path == "/") {
    return true;
  }
  // front() needs a non-empty path, which each caller checks first. Starting after a leading slash
  // keeps the root from counting as an empty part.
  size_t pos = path.front() == '/' ? 1 : 0;
  for (;;) {
    size_t end = path.find('/', pos);
    const bool last = end == std::string_view::npos;
    if (last) {
      end = path.size();
    }
    const std::string_view part = path.substr(pos, end - pos);
    if (part.empty() || part == "." || part == "..") {
      return false;
    }
    if (last) {
      return true;
    }
    pos = end + 1;
  }
}

// The path cleaned: itself when it is clean already, else kept in `store`.
std::string_view cleanView(std::string_view path, std::string& store) {
  // The view points into either path or store, so both must outlive it.
  if (!path.empty() && alreadyClean(path)) {
    return path;
  }
  store = cleanPath(path);
  return store;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  if (alreadyClean(path)) {
    return std::string(path);
  }
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // The bound includes path.size() so the last piece is handled even when empty; pos then becomes
  // size + 1 and ends the loop.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      // Only a real name can be cancelled: "a/../../b" drops "a", keeps the second ".." and gives
      // "../b", while "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out += '/';
    }
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::initializer_list<std::string_view> pieces) {
  size_t length = 0;
  for (std::string_view piece : pieces) {
    length += piece.size() + 1;
  }
  std::string joined;
  joined.reserve(length);
  for (std::string_view piece : pieces) {
    if (piece.empty()) {
      continue;
    }
    if (!joined.empty()) {
      joined += '/';
    }
    joined += piece;
  }
  // The empty test must come first, since alreadyClean reads the first character and cleanPath
  // would turn "" into ".".
  if (joined.empty() || alreadyClean(joined)) {
    return joined;
  }
  return cleanPath(joined);
}

std::string parentPath(std::string_view path) {
  std::string store;
  const std::string_view cleaned = cleanView(path, store);
  const size_t slash = cleaned.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  if (slash == 0) {
    return "/";
  }
  return std::string(cleaned.substr(0, slash));
}

std::string baseName(std::string_view path) {
  std::string cleaned = cleanPath(path);
  if (cleaned == "/") {
    return cleaned;
  }
  const size_t slash = cleaned.rfind('/');
  return slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
}

bool isWithin(std::string_view path, std::string_view base) {
  std::string pathStore;
  std::string baseStore;
  const std::string_view p = cleanView(path, pathStore);
  const std::string_view b = cleanView(base, baseStore);
  if (p == b) {
    return true;
  }
  if (b == "/") {
    return p.starts_with('/');
  }
  // The slash test keeps "/a/bc" from counting as below "/a/b".
  return p.size() > b.size() && p.starts_with(b) && p[b.size()] == '/';
}

}  // namespace hollin::store
