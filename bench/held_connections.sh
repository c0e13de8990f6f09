#!/usr/bin/env bash
# Held connections under a low descriptor limit (not part of the test run): the server under a
# limit of 1024 open files, 1,100 idle keep-alive connections held by clients, and probes of
# /-/healthz and a 4 KiB GET beside them; descriptors, memory and the probes' latency.
# Usage: bench/held_connections.sh [limit] [held-connections] [probe-seconds]
# (default 1024 1100 10); HOLLIN_BENCH_BINARY skips the build.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/pin_cpus.sh
hollin=$(bench/release_hollin.sh build test)
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
HOLLIN_BINARY="$hollin" /usr/bin/python3 bench/held_connections_driver.py "$@"
