// Helpers shared by the command-line tests: a fresh temp folder with the profile environment
// pointed into it, and an in-process run of larderMain with standard output captured.
#pragma once

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/larder_main.h"
#include "support/temp_dir.h"

namespace hollin::cli::testing {

// Sets or unsets one environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// Profiles live in the test's own folder: XDG_CONFIG_HOME points at it.
class ProfileEnvTest : public ::testing::Test {
 protected:
  std::string configPath() const { return dir_.path() + "/quenwell-s3.json"; }
  hollin::testing::TempDir dir_;
  ScopedEnv xdg_{"XDG_CONFIG_HOME", dir_.path()};
  ScopedEnv home_{"HOME", dir_.path() + "/home-unused"};
};

struct RunResult {
  int code = 0;
  std::string stdoutText;  // what went to standard output (help, usage, line ends)
  std::string output;      // what went to the output stream
};

inline RunResult runInProcess(const std::vector<std::string>& args, std::istream* input = nullptr) {
  RunResult result;
  std::ostringstream output;
  ::testing::internal::CaptureStdout();
  result.code = larderMain(args, input, output, true);
  result.stdoutText = ::testing::internal::GetCapturedStdout();
  result.output = output.str();
  return result;
}

}  // namespace hollin::cli::testing
