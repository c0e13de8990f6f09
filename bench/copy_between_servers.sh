#!/usr/bin/env bash
# Server-to-server copy figures (not part of the test run); see bench/copy_between_driver.py.
# Usage: bench/copy_between_servers.sh [small objects] [large MiB]   (default 2000 256);
# HOLLIN_BENCH_BINARY skips the build.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/pin_cpus.sh
hollin=$(bench/release_hollin.sh build test bench)
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
HOLLIN_BINARY=$hollin /usr/bin/python3 bench/copy_between_driver.py "${1:-2000}" "${2:-256}"
