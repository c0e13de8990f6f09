// A stand-in for the mount daemon in tests. Makes the two named pipes, then for each
// request reads the dataset name to the end of the pipe, records the exact bytes in
// "<state>/requests.log" (one per line), "mounts" a dataset the fake zfs registered by
// making its directory "/" + name, and answers "OK" (or "filesystem already mounted", or a
// refusal for an unknown dataset). Options change the answer for reply-rule tests.
//
//   fake_mount_daemon --request P --response P [--state DIR] [--reply TEXT]
//                     [--fail-first] [--silent] [--max N]
//
// Runs until killed, or after N requests.
#include <cstdlib>
#include <cstring>
#include <errno.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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

std::string readAll(int fd) {
  std::string data;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return data;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string requestPath, responsePath, stateDir;
  std::optional<std::string> fixedReply;
  bool failFirst = false;
  bool silent = false;
  long maxRequests = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (arg == "--request") {
      requestPath = value, ++i;
    } else if (arg == "--response") {
      responsePath = value, ++i;
    } else if (arg == "--state") {
      stateDir = value, ++i;
    } else if (arg == "--reply") {
      fixedReply = value, ++i;
    } else if (arg == "--max") {
      maxRequests = std::strtol(value, nullptr, 10), ++i;
    } else if (arg == "--fail-first") {
      failFirst = true;
    } else if (arg == "--silent") {
      silent = true;
    }
  }
  if (requestPath.empty() || responsePath.empty()) {
    return 2;
  }
  for (const std::string& path : {requestPath, responsePath}) {
    if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) {
      return 2;
    }
  }
  // Tells the test that both pipes exist.
  if (!stateDir.empty()) {
    std::ofstream(fs::path(stateDir) / "daemon.ready").put('\n');
  }

  for (long served = 0; maxRequests < 0 || served < maxRequests; ++served) {
    const int in = ::open(requestPath.c_str(), O_RDONLY);
    if (in < 0) {
      return 3;
    }
    const std::string name = readAll(in);
    ::close(in);
    if (!stateDir.empty()) {
      std::ofstream(fs::path(stateDir) / "requests.log", std::ios::app) << name << "\n";
    }
    if (silent) {
      continue;
    }
    std::string reply;
    if (failFirst && served == 0) {
      reply = "cannot mount '" + name + "': try again";
    } else if (fixedReply) {
      reply = *fixedReply;
    } else if (!stateDir.empty() && fs::exists(fs::path(stateDir) / "datasets" / encode(name))) {
      const fs::path mountPoint = fs::path("/") / name;
      std::error_code ec;
      if (fs::is_directory(mountPoint)) {
        reply = "cannot mount '" + name + "': filesystem already mounted";
      } else if (fs::create_directory(mountPoint, ec) && !ec) {
        reply = "OK";
      } else {
        reply = "cannot mount '" + name + "': " + ec.message();
      }
    } else {
      reply = "cannot mount '" + name + "': dataset does not exist";
    }
    const int out = ::open(responsePath.c_str(), O_WRONLY);
    if (out < 0) {
      return 3;
    }
    if (!reply.empty()) {
      (void)!::write(out, reply.data(), reply.size());
    }
    ::close(out);
  }
  return 0;
}
