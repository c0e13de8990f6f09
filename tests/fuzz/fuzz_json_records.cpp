// The JSON records read from disk: the credential file (listing, look-up, the server's
// credential cache), the client's profile file, an object's metadata attribute, a multipart
// upload's record and a bucket's CORS record.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "accounts/account_records.h"
#include "accounts/credential_file.h"
#include "cli/profiles.h"
#include "input_helpers.h"
#include "s3/auth/credential_cache.h"
#include "s3/larder.h"
#include "s3/ops/cors_rules.h"
#include "store/file_metadata.h"
#include "store/metadata_xattr.h"
#include "store/multipart_files.h"

using namespace hollin;

namespace {

// The same id names the folder made in paths() and is passed to the multipart calls, so both must
// change together.
constexpr std::string_view kUploadId =
    "00000000000000000000000000000000000000000000000000000000000000aa";

// The initialisers call scratchFolder(), so building the first Paths also creates the temporary
// folder.
struct Paths {
  std::string store = fuzz::scratchFolder() + "/store";
  std::string config = fuzz::scratchFolder() + "/config";
  std::string object = fuzz::scratchFolder() + "/object";
  std::string bucket = fuzz::scratchFolder() + "/bucket";
};

// The lambda runs once per process, on the first call. Its setenv has to come after
// scratchFolder(), which points XDG_CONFIG_HOME at the scratch root; the later value, the config
// subfolder, is the one that stays.
const Paths& paths() {
  static const Paths made = [] {
    Paths p;
    // The folders must exist before any input is written, since an ofstream creates a file but not
    // its parents and writeWholeFile aborts on failure.
    std::filesystem::create_directories(p.store + "/hollin");
    std::filesystem::create_directories(p.config);
    std::filesystem::create_directories(p.bucket + "/tmp_multi/" + std::string(kUploadId));
    fuzz::writeWholeFile(p.object, "content");
    ::setenv("XDG_CONFIG_HOME", p.config.c_str(), 1);
    return p;
  }();
  return made;
}

}  // namespace

// The first byte picks the record kind by its remainder, so 7 selects case 2, and the rest becomes
// the record's text. Each file is overwritten whole, so no text is left from an earlier input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t mode = in.byte();
  const std::string_view text = in.rest();
  const Paths& p = paths();
  switch (mode % 5) {
    case 0: {
      store::StoreSource source;
      source.zpool = p.store;
      source.shouldUseFolderAsPool = true;
      fuzz::writeWholeFile(accounts::credentialFilePath(source), text);
      accounts::listAllCredentials(source);
      accounts::loadCredentials(source, "fuzz-access", "");
      accounts::loadCredentials(source, "fuzz-access", "secret");
      auto larder = s3::initLarderObject(p.store);
      larder->shouldUseFolderAsPool = true;
      // The cache lookups run only when the refresh accepted the file just written.
      if (s3::refreshMainCache(larder->credentialLookup())) {
        s3::resolveAccountFromKey(larder->credentialLookup(), "fuzz-access");
        s3::getLivePublication(larder->credentialLookup(), "site");
      }
      break;
    }
    case 1:
      fuzz::writeWholeFile(p.config + "/quenwell-s3.json", text);
      cli::getProfile("default");
      if (auto all = cli::listProfiles()) {
        cli::buildProfileList(*all);
        cli::makeProfileTable(*all);
      }
      break;
    case 2:
      // If the attribute can't be set, there is nothing of this input to read, so the read is
      // skipped.
      if (store::setXattr(p.object, store::kMetaAttribute, text)) {
        store::getFileMetadata(-1, nullptr, p.object, "object");
      }
      break;
    case 3: {
      auto record = store::getMultipartPath(p.bucket, kUploadId, store::kUploadRecordPart);
      if (record) {
        fuzz::writeWholeFile(*record, text);
        store::readUploadRecord(p.bucket, kUploadId);
      }
      break;
    }
    default:
      // This parser takes the text directly, without a file.
      s3::corsFromJson(text);
      break;
  }
  return 0;
}
