// Lexical path helpers for the store: joining, cleaning and parents, on '/'-separated text.
// Pure functions; safe from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace hollin::store {

// The shortest path naming the same file by lexical processing alone: repeated slashes and
// "." components go, ".." removes the component before it (and is dropped at the root), a
// trailing slash goes. An empty path gives ".".
std::string cleanPath(std::string_view path);

// The non-empty pieces joined with single slashes, then cleaned; "" when all are empty.
std::string joinPath(std::initializer_list<std::string_view> pieces);

// Everything but the last component, cleaned ("a/b" gives "a", "a" gives ".", "/a" gives "/").
std::string parentPath(std::string_view path);

// The last component ("a/b/" gives "b", "/" gives "/", "" gives ".").
std::string baseName(std::string_view path);

// True when path (cleaned) is base itself or lies below it.
bool isWithin(std::string_view path, std::string_view base);

}  // namespace hollin::store
