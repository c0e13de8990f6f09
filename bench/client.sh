#!/usr/bin/env bash
# Client transfer figures (not part of the test run); see bench/client_driver.py.
# Usage: bench/client.sh [MiB]   (default 1024); HOLLIN_BENCH_BINARY skips the build.
set -euo pipefail
cd "$(dirname "$0")/.."
hollin=${HOLLIN_BENCH_BINARY:-}
if [[ -z "$hollin" ]]; then
  scripts/install-deps.sh build test
  cmake -G Ninja -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DHOLLIN_TESTS=OFF \
    -DHOLLIN_BENCHMARKS=ON "-DCMAKE_CXX_FLAGS=-Wno-error=restrict -Wno-error=stringop-overflow \
-Wno-error=array-bounds -Wno-error=maybe-uninitialized -Wno-error=stringop-overread" >/dev/null
  cmake --build build-bench -j2 --target hollin
  hollin=$(pwd)/build-bench/hollin
fi
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
HOLLIN_BINARY=$hollin /usr/bin/python3 bench/client_driver.py "${1:-1024}"
