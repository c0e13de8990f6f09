#!/usr/bin/env bash
# Client transfer figures (not part of the test run); see bench/client_driver.py.
# Usage: bench/client.sh [MiB]   (default 1024); HOLLIN_BENCH_BINARY skips the build.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/pin_cpus.sh
hollin=$(bench/release_hollin.sh build test)
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
HOLLIN_BINARY=$hollin /usr/bin/python3 bench/client_driver.py "${1:-1024}"
