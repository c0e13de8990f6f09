// Pool mode against the fake zfs program and fake mount daemon (tests/tools): a pool with a
// unique name mounted at "/" + name, the daemon on pipes in a temp folder, and clean-up of
// all of it. Needs root (the pool's mount point is made under "/").
#pragma once

#include <chrono>
#include <filesystem>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "store/mount_request.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

extern char** environ;

namespace hollin::store::testing {

inline std::string toolPath(const char* name) {
  return std::string(HOLLIN_BINARY_DIR) + "/tests/tools/" + name;
}

// One daemon process on the fixture's pipes; killed and reaped by stop().
class FakeDaemon {
 public:
  FakeDaemon() = default;
  FakeDaemon(const FakeDaemon&) = delete;
  ~FakeDaemon() { stop(); }

  bool start(const MountPipes& pipes, const std::string& state, std::vector<std::string> extra) {
    // A ready file left by an earlier daemon would end the wait below before the new one is up.
    std::filesystem::remove(state + "/daemon.ready");
    std::vector<std::string> args = {toolPath("fake_mount_daemon"),
                                     "--request",
                                     pipes.requestPath,
                                     "--response",
                                     pipes.responsePath,
                                     "--state",
                                     state};
    args.insert(args.end(), extra.begin(), extra.end());
    // These pointers refer to the strings in args, so args must not change between this loop and
    // the spawn.
    std::vector<char*> argv;
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      // stop() acts only on a positive pid, so after a failed spawn it has nothing to kill.
      pid_ = -1;
      return false;
    }
    // Waits at most 500 * 10 ms, about five seconds. On a timeout pid_ stays set, so stop() still
    // ends the process.
    for (int i = 0; i < 500 && !std::filesystem::exists(state + "/daemon.ready"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::filesystem::exists(state + "/daemon.ready");
  }

  // May be called repeatedly: pid_ is -1 after the first call. Waiting after the kill reaps the
  // child, so no zombie process is left.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

class PoolFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns before pool is set, but TearDown() still runs and relies on the empty name.
    if (::geteuid() != 0) {
      GTEST_SKIP() << "pool mode needs root: its mount points live under /";
    }
    std::random_device rd;
    // The process id and a random number keep test runs from sharing a folder under "/".
    pool = "hollintest" + std::to_string(::getpid()) + "x" + std::to_string(rd() % 1000000);
    std::filesystem::create_directory("/" + pool);
    std::filesystem::create_directories(temp / "state/datasets");
    hollin::testing::writeText(temp / ("state/datasets/" + pool), "\n");
    pipes.requestPath = temp / "request.sock";
    pipes.responsePath = temp / "response.sock";
    pipes.timeLimit = std::chrono::seconds(10);
    setMountPipesForTesting(pipes);
    ::setenv("HOLLIN_ZFS", toolPath("fake_zfs").c_str(), 1);
    ::setenv("HOLLIN_FAKE_ZFS_STATE", (temp / "state").c_str(), 1);
  }

  void TearDown() override {
    // The daemon goes first, so it is no longer running while the pool folder is removed.
    daemon.stop();
    setMountPipesForTesting(MountPipes{});
    ::unsetenv("HOLLIN_ZFS");
    ::unsetenv("HOLLIN_FAKE_ZFS_STATE");
    // After a skip the name is empty and the path below would be "/" itself, so this check must
    // stay.
    if (!pool.empty()) {
      // With an error code, a failed removal does not throw out of TearDown().
      std::error_code ec;
      std::filesystem::remove_all("/" + pool, ec);
    }
  }

  // SetUp() does not start the daemon, so a test can choose its extra arguments or run without
  // one.
  bool startDaemon(std::vector<std::string> extra = {}) {
    return daemon.start(pipes, temp / "state", std::move(extra));
  }

  std::string calls() { return hollin::testing::readText(temp / "state/calls.log"); }
  std::string requests() { return hollin::testing::readText(temp / "state/requests.log"); }

  hollin::testing::TempDir temp;
  std::string pool;
  MountPipes pipes;
  // Declared after temp, so it is destroyed first and the process ends before its folder goes
  // away.
  FakeDaemon daemon;
};

}  // namespace hollin::store::testing
