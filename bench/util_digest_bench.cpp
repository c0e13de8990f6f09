// Throughput of each body digest on one pooled-size (1 MiB) buffer.
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "util/buffer_pool.h"
#include "util/crc64_nvme.h"
#include "util/digest.h"

namespace hollin::util {
namespace {

const std::vector<uint8_t>& sampleBuffer() {
  static const std::vector<uint8_t> buffer = [] {
    std::vector<uint8_t> bytes(kPoolBufferSize);
    std::mt19937 random(1);
    for (uint8_t& byte : bytes) {
      byte = static_cast<uint8_t>(random());
    }
    return bytes;
  }();
  return buffer;
}

void digestOneMebibyte(benchmark::State& state, const char* algorithm) {
  const std::vector<uint8_t>& buffer = sampleBuffer();
  std::unique_ptr<Hasher> hasher = createHasher(algorithm);
  for (auto _ : state) {
    hasher->update(buffer);
    benchmark::DoNotOptimize(hasher->sum());
    hasher->reset();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(buffer.size()));
}

BENCHMARK_CAPTURE(digestOneMebibyte, md5, "md5");
BENCHMARK_CAPTURE(digestOneMebibyte, sha1, "sha1");
BENCHMARK_CAPTURE(digestOneMebibyte, sha256, "sha256");
BENCHMARK_CAPTURE(digestOneMebibyte, sha512, "sha512");
BENCHMARK_CAPTURE(digestOneMebibyte, crc32, "crc32");
BENCHMARK_CAPTURE(digestOneMebibyte, crc32c, "crc32c");
BENCHMARK_CAPTURE(digestOneMebibyte, crc64nvme, "crc64nvme");

// The fallback for processors without carry-less multiplication.
void crc64NvmeTablesOnly(benchmark::State& state) {
  const std::vector<uint8_t>& buffer = sampleBuffer();
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc64NvmeTable(0, buffer));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(buffer.size()));
}
BENCHMARK(crc64NvmeTablesOnly);

void hmacSha256Short(benchmark::State& state) {
  const std::string key(32, 'k');
  const std::string message(200, 'm');
  for (auto _ : state) {
    benchmark::DoNotOptimize(hmacSha256(key, message));
  }
}
BENCHMARK(hmacSha256Short);

}  // namespace
}  // namespace hollin::util
