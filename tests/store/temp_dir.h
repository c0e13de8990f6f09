// A fresh folder under /tmp for one test, removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <fstream>
#include <stdlib.h>
#include <string>
#include <sys/xattr.h>
#include <unistd.h>

namespace hollin::store::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& base = "/tmp") {
    std::string pattern = base + "/hollin-store-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// A base folder whose file system keeps a 5000-byte extended attribute (ext4 without the
// ea_inode feature keeps all of a file's attributes in one 4 KiB block; tmpfs does not), or
// "" when there is none.
inline std::string largeXattrBase() {
  for (const char* base : {"/tmp", "/dev/shm"}) {
    const std::string probe =
        std::string(base) + "/hollin-xattr-probe-" + std::to_string(::getpid());
    std::ofstream(probe).put('x');
    const std::string value(6000, 'v');
    const bool fits = ::setxattr(probe.c_str(), "user.probe", value.data(), value.size(), 0) == 0;
    std::filesystem::remove(probe);
    if (fits) {
      return base;
    }
  }
  return "";
}

inline void writeText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace hollin::store::testing
