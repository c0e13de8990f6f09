// A bare S3 server for the network benchmarks: the real serve() on 127.0.0.1 with a free
// port over a throw-away folder store, without the command line. Prints "http://ADDRESS"
// and serves until killed.
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>

#include "http/serve.h"

int main() {
  using namespace hollin;
  const auto dir =
      std::filesystem::temp_directory_path() / ("hollin-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto larder = s3::initLarderObject(dir.string());
  larder->shouldUseFolderAsPool = true;
  http::AddressChannel channel;
  std::thread announcer([&channel] {
    if (auto text = channel.next(std::chrono::seconds(30))) {
      std::cout << *text << std::endl;
    }
  });
  auto served = http::serve(*larder, {{"ip", "127.0.0.1"}, {"port", "0"}, {"timeout", "60"}},
                            {"serve"}, &channel);
  announcer.join();
  if (!served) {
    std::cerr << served.error().message << "\n";
    return 1;
  }
  return 0;
}
