// A fresh folder for one test, removed with everything in it at the end.
#pragma once

#include <string>

namespace hollin::testing {

class TempDir {
 public:
  // Made under `base`, or under the system temp folder when `base` is empty.
  explicit TempDir(const std::string& base = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string path(const std::string& name) const { return path_ + "/" + name; }
  std::string operator/(const std::string& name) const { return path(name); }

 private:
  std::string path_;
};

}  // namespace hollin::testing
