#!/bin/sh
# Lists buckets of 10,000 and 200,000 objects completely with max-keys 1000 through a
# non-sanitized build, and reports total time and time per page (nested folders of 1,000
# objects, and everything in one folder).
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-list-bench"
if [ ! -f "$build/build.ninja" ]; then
  cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOLLIN_TESTS=OFF
fi
ninja -C "$build" -j2 hollin
HOLLIN_BINARY="$build/hollin" /usr/bin/python3 "$root/bench/listing_driver.py" "$@"
