// A stand-in for the zfs program in tests. Keeps its datasets as marker files in the folder
// $HOLLIN_FAKE_ZFS_STATE ("datasets/<name with / as %>"); a pool is a dataset without a
// slash that the test registered. Every call is appended to "calls.log" as one line of its
// arguments. "create" registers a dataset (it is mounted later by the fake mount daemon);
// "destroy" unregisters it and removes its mount point. A marker "busy/<name>" makes
// destroy fail as busy. Messages end the way the real program's do.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

std::string encode(std::string name) {
  for (char& c : name) {
    if (c == '/') {
      c = '%';
    }
  }
  return name;
}

int complain(const std::string& message) {
  std::cerr << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* stateEnv = std::getenv("HOLLIN_FAKE_ZFS_STATE");
  if (stateEnv == nullptr || *stateEnv == '\0') {
    return complain("fake zfs: HOLLIN_FAKE_ZFS_STATE is not set");
  }
  const fs::path state(stateEnv);
  {
    std::ofstream log(state / "calls.log", std::ios::app);
    for (int i = 1; i < argc; ++i) {
      log << (i > 1 ? " " : "") << argv[i];
    }
    log << "\n";
  }
  if (argc != 3) {
    return complain("usage: zfs create|destroy NAME");
  }
  const std::string verb = argv[1];
  const std::string name = argv[2];
  const fs::path marker = state / "datasets" / encode(name);
  std::error_code ec;
  fs::create_directories(state / "datasets", ec);

  if (verb == "create") {
    if (name.starts_with('/')) {
      return complain("cannot create '" + name + "': leading slash in name");
    }
    if (fs::exists(marker)) {
      return complain("cannot create '" + name + "': dataset already exists");
    }
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos ||
        !fs::exists(state / "datasets" / encode(name.substr(0, slash)))) {
      return complain("cannot create '" + name + "': parent does not exist");
    }
    std::ofstream(marker).put('\n');
    return 0;
  }
  if (verb == "destroy") {
    if (name.starts_with('/')) {
      return complain("cannot open '" + name + "': leading slash in name");
    }
    if (!fs::exists(marker)) {
      return complain("cannot open '" + name + "': dataset does not exist");
    }
    if (fs::exists(state / "busy" / encode(name))) {
      return complain("cannot destroy '" + name + "': pool or dataset is busy");
    }
    const std::string childPrefix = encode(name + "/");
    for (const auto& entry : fs::directory_iterator(state / "datasets")) {
      if (entry.path().filename().string().starts_with(childPrefix)) {
        return complain("cannot destroy '" + name + "': filesystem has children");
      }
    }
    fs::remove(marker, ec);
    fs::remove_all(fs::path("/") / name, ec);
    return 0;
  }
  return complain("unrecognized command '" + verb + "'");
}
