#!/usr/bin/env bash
# Soak of the Release server (not part of the test run): mixed load with idle keep-alive
# connections and slow clients, then memory and descriptors against their start level and the
# probe's p99 latency. Usage: bench/soak.sh [seconds] [idle connections] [slow clients]
# (default 1800 1000 100); HOLLIN_BENCH_BINARY skips the build.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/pin_cpus.sh
hollin=$(bench/release_hollin.sh build test)
ulimit -n 65536 2>/dev/null || true
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
HOLLIN_BINARY="$hollin" python3 bench/soak_driver.py "$@"
