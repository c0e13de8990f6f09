#!/usr/bin/env bash
# Prints the path of a Release `hollin` for the benchmarks: $HOLLIN_BENCH_BINARY when set,
# else one built in build-bench/ after installing the package groups given (default: build).
# Build output goes to the error stream, so callers take the path from standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -n "${HOLLIN_BENCH_BINARY:-}" ]]; then
  echo "$HOLLIN_BENCH_BINARY"
  exit 0
fi
scripts/install-deps.sh "${@:-build}" >&2
# GCC 12 raises false alarms of these kinds at -O3; they stay warnings here.
cmake -G Ninja -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DHOLLIN_TESTS=OFF \
  -DHOLLIN_BENCHMARKS=ON "-DCMAKE_CXX_FLAGS=-Wno-error=restrict -Wno-error=stringop-overflow \
-Wno-error=array-bounds -Wno-error=maybe-uninitialized -Wno-error=stringop-overread" >/dev/null
cmake --build build-bench -j2 --target hollin >&2
echo "$(pwd)/build-bench/hollin"
