// A folder store in a fresh temporary folder, removed when the test ends.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>

#include "accounts/credential_file.h"
#include "store/store_source.h"

namespace hollin::accounts::testing {

class TempStore {
 public:
  TempStore() {
    char pattern[] = "/tmp/hollin-accounts-XXXXXX";
    root_ = ::mkdtemp(pattern);
    std::filesystem::create_directory(root_ + "/hollin");
    source_.zpool = root_;
    source_.shouldUseFolderAsPool = true;
  }
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;
  ~TempStore() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  const store::StoreSource& source() const { return source_; }
  const std::string& root() const { return root_; }
  std::string keysPath() const { return credentialFilePath(source_); }

  std::string readKeys() const {
    std::ifstream in(keysPath(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void writeKeys(const std::string& text) const {
    std::ofstream out(keysPath(), std::ios::binary | std::ios::trunc);
    out << text;
  }
  mode_t keysMode() const {
    struct stat st {};
    ::stat(keysPath().c_str(), &st);
    return st.st_mode & 07777;
  }
  // Names in the store's top folder other than the credential file and account folders:
  // what a failed or crashed write would leave behind.
  int strayFiles() const {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root_ + "/hollin")) {
      if (entry.path().filename() != kCredentialFileName && !entry.is_directory()) {
        ++count;
      }
    }
    return count;
  }

 private:
  std::string root_;
  store::StoreSource source_;
};

}  // namespace hollin::accounts::testing
