#!/usr/bin/env bash
# Memory under clients that never read their answers (not part of the test run): 2,000
# connections each asking for a 100 MiB object and reading nothing, beside a probe of 4 KiB
# GETs; resident memory and descriptors idle, while they stall and a minute after they left.
# Usage: bench/stalled_readers.sh [clients] [plain|tls|h2] [object-MiB] [settle-seconds]
# (default 2000 plain 100 60); HOLLIN_BENCH_BINARY skips the build.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/pin_cpus.sh
hollin=$(bench/release_hollin.sh build test)
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
HOLLIN_BINARY="$hollin" /usr/bin/python3 bench/stalled_readers_driver.py "$@"
