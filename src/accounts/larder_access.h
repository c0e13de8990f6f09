// One account as the server and the administration commands see it.
#pragma once

#include <string>
#include <vector>

namespace hollin::accounts {

// A remote S3 endpoint; an empty url means none.
struct Remote {
  std::string url;
  std::string access;
  std::string secret;
};

// One website publication as the server uses it.
struct Publication {
  std::string bucket;     // the only bucket its S3 area may read; empty means any
  std::string root;       // the publication path; "/" is stored as ""
  std::string webFolder;  // absolute host folder holding the pages
  Remote remote;          // how its S3 area is reached
};

struct LarderAccess {
  std::string access;
  std::string secret;
  Remote proxy;  // empty url: requests are served here
  std::vector<Publication> publications;
  std::string errorsLog;    // "log-errors"
  std::string infosLog;     // "log-infos"
  std::string s3DataLog;    // "log-s3-data"
  std::string requestsLog;  // "log-requests"
  std::string debugLog;     // "log-debug"
  bool readonly = false;
  bool allowBucketDeletion = false;
};

}  // namespace hollin::accounts
