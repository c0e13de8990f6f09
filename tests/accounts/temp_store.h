// A folder store in a fresh temporary folder, removed when the test ends.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>

#include "accounts/credential_file.h"
#include "store/store_source.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace hollin::accounts::testing {

class TempStore {
 public:
  TempStore() {
    std::filesystem::create_directory(root_ + "/hollin");
    source_.zpool = root_;
    source_.shouldUseFolderAsPool = true;
  }
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;

  const store::StoreSource& source() const { return source_; }
  const std::string& root() const { return root_; }
  std::string keysPath() const { return credentialFilePath(source_); }

  std::string readKeys() const { return hollin::testing::readText(keysPath()); }
  void writeKeys(const std::string& text) const { hollin::testing::writeText(keysPath(), text); }
  mode_t keysMode() const { return hollin::testing::modeOf(keysPath()); }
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
  hollin::testing::TempDir dir_;
  std::string root_ = dir_.path();
  store::StoreSource source_;
};

}  // namespace hollin::accounts::testing
