#!/usr/bin/env bash
# Resident memory of the Release server (not part of the test run): idle, with 10,000 idle
# keep-alive connections, and at the peak of 64 concurrent 256 MiB uploads (16 GiB go to the
# disk under the system's temporary folder, and are removed after).
# Usage: bench/memory.sh [idle-connections] [uploads] [upload-MiB]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/pin_cpus.sh
hollin=$(bench/release_hollin.sh build test)
ulimit -n "$(( ${1:-10000} + 1000 ))"
HOLLIN_BINARY="$hollin" /usr/bin/python3 bench/memory_driver.py "$@"
