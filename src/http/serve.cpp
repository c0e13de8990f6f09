#include "http/serve.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unistd.h>

#include "http/address.h"
#include "http/descriptor_limit.h"
#include "http/server.h"
#include "log/log_line.h"
#include "s3/auth/credential_cache.h"
#include "s3/front/operator_endpoints.h"
#include "s3/front/temp_janitor.h"
#include "s3/front/virtual_host.h"
#include "util/format.h"
#include "util/params.h"
#include "util/strings.h"

// jemalloc's control interface when the program is linked with it (release builds); null
// otherwise.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace hollin::http {
namespace {

// How often buffers pooled for a burst of requests are checked for being unused.
constexpr auto kTrimPeriod = std::chrono::seconds(10);

// Gives memory back once load ends: every period, pooled buffers that no request borrowed
// meanwhile are freed, and the allocator returns freed pages to the system from a thread of
// its own (on its own it returns them only while allocating, which an idle server never does).
class MemoryReturner {
 public:
  explicit MemoryReturner(s3::Larder& larder)
      : thread_([&larder](std::stop_token stop) {
          std::mutex mutex;
          std::condition_variable_any wake;
          std::unique_lock lock(mutex);
          // Returns true only once stopping is asked for.
          while (
              !wake.wait_for(lock, stop, kTrimPeriod, [&stop] { return stop.stop_requested(); })) {
            larder.bufferPool.trimIdle();
          }
        }) {
    if (mallctl != nullptr) {
      bool enable = true;
      (void)mallctl("background_thread", nullptr, nullptr, &enable, sizeof enable);
    }
  }

 private:
  std::jthread thread_;
};

// A dated line on standard error, then the end of the process: serving has no other way out.
[[noreturn]] void exitWithLogLine(const Error& err) {
  char stamp[32];
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  const std::string line = std::string(stamp) + err.message + "\n";
  std::cout.flush();
  fflush(stdout);
  fputs(line.c_str(), stderr);
  fflush(stderr);
  _exit(1);  // I/O threads may still run: skip static destructors
}

Status announceFailure(AddressChannel* addrCh, Error err) {
  if (addrCh) {
    addrCh->announce("error: " + err.message);
  }
  return std::unexpected(std::move(err));
}

}  // namespace

Status serve(s3::Larder& larder, const util::ParamsMap& params,
             const std::vector<std::string>& /*argv*/, AddressChannel* addrCh) {
  // Before any thread starts: every connection and every file a request opens needs one.
  const DescriptorLimit descriptors = raiseDescriptorLimit();
  const std::string ip = util::optionValue(params, "ip");
  const uint16_t port = static_cast<uint16_t>(
      util::parseInteger(util::optionValue(params, "port")).value_or(0) & 0xFFFF);
  auto address = formatIpPortAddress(ip, port);
  if (!address) {
    return announceFailure(addrCh, address.error());
  }
  auto server = Server::listen(ip, port);
  if (!server) {
    return announceFailure(addrCh, server.error());
  }
  const std::string bound = (*server)->boundAddress();

  // Metrics stay off (and cost nothing) unless a scrape token is configured; made before the
  // first credential load so that load is counted.
  if (const char* token = std::getenv("HOLLIN_METRICS_TOKEN"); token && *token) {
    larder.metricsToken = token;
    larder.metrics = std::make_unique<s3::Metrics>();
  }

  if (const char* domains = std::getenv("HOLLIN_DOMAIN")) {
    larder.virtualHostDomains = s3::parseVirtualHostDomains(domains);
  }
  if (const char* size = std::getenv("HOLLIN_MAX_OBJECT_SIZE"); size && *size) {
    if (Status set = s3::setMaxObjectSize(larder, size); !set) {
      return announceFailure(addrCh,
                             Error{EINVAL, "HOLLIN_MAX_OBJECT_SIZE: " + set.error().message});
    }
  }

  // A failed first load is logged by the cache itself; serving starts with what it has.
  (void)s3::refreshMainCache(larder.credentialLookup());

  // Files that crashed writers left behind go before serving starts, then periodically.
  const store::SweepCount swept = s3::sweepTemporaryFiles(larder);
  s3::TemporaryFileJanitor janitor(larder);

  ServerOptions options;
  const int64_t maxConnections =
      util::parseInteger(util::optionValue(params, "max-connections")).value_or(0);
  options.maxConnections = maxConnections > 0 ? static_cast<size_t>(maxConnections)
                                              : connectionsForDescriptors(descriptors.soft);
  options.reservedPath = [](std::string_view path) {
    return path.starts_with(s3::kOperatorPrefix);
  };
  const int64_t answerMiB =
      util::parseInteger(util::optionValue(params, "answer-memory")).value_or(0);
  if (answerMiB > 0) {
    options.answerMemory = static_cast<size_t>(answerMiB) << 20;
  }

  if (!addrCh) {
    std::cout << "Quenwell Hollin " << log::kProgramVersion << "\n";
    if (swept.removed > 0) {
      std::cout << "Removed " << swept.removed << " stale temporary files\n";
    }
    if (descriptors.soft > 0 && descriptors.soft < kLowDescriptorLimit) {
      std::cout << util::formatText(
          "Open file limit %d (hard limit %d) is low: at most %d connections at once; raise "
          "the hard limit for more\n",
          static_cast<int64_t>(descriptors.soft), static_cast<int64_t>(descriptors.hard),
          static_cast<int64_t>(options.maxConnections));
    }
    std::cout << "Serving on " << bound << "\n";
    std::cout.flush();
  }
  MemoryReturner memoryReturner(larder);

  if (larder.metrics) {
    options.openConnections = &larder.metrics->openConnections;
  }
  const int64_t timeout = util::parseInteger(util::optionValue(params, "timeout")).value_or(0);
  if (timeout > 0) {
    options.idleTimeout = std::chrono::seconds(timeout);
    options.http2WriteTimeout = std::chrono::seconds(timeout);
  }
  const std::string certFile = util::optionValue(params, "cert-file");
  const std::string keyFile = util::optionValue(params, "key-file");
  if (!certFile.empty() && !keyFile.empty()) {
    options.certFile = certFile;
    options.keyFile = keyFile;
    if (addrCh) {
      addrCh->announce("https://" + bound);
    }
  } else if (!certFile.empty() || !keyFile.empty()) {
    return announceFailure(
        addrCh, Error{0, "Server was given either certificate file or key file *but not both*"});
  } else if (addrCh) {
    addrCh->announce("http://" + bound);
  }

  Server& running = **server;
  if (addrCh) {
    addrCh->setStopper([&running] { running.stop(); });
  }
  auto served = running.run([&larder](s3::ResponseWriter& writer,
                                      s3::Request& request) { larder.serveHttp(writer, request); },
                            options);
  if (addrCh) {
    addrCh->setStopper(nullptr);
    return served;
  }
  exitWithLogLine(served ? Error{0, "http: Server closed"} : served.error());
}

}  // namespace hollin::http
