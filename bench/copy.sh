#!/bin/sh
# CopyObject of a 1 GiB object against `cp --reflink=auto` of the same file on the same file
# system, through a non-sanitized build: on the build's own file system, then (as root, with
# mkfs.xfs / mkfs.btrfs from the bench group of scripts/install-deps.sh) on XFS and Btrfs
# loop images, where both can clone extents instead of copying bytes.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-copy-bench"
if [ ! -f "$build/build.ninja" ]; then
  cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOLLIN_TESTS=OFF
fi
ninja -C "$build" -j2 hollin
run() {
  HOLLIN_BINARY="$build/hollin" TMPDIR="$1" /usr/bin/python3 "$root/bench/copy_driver.py"
}
run "${TMPDIR:-/tmp}"

[ "$(id -u)" = 0 ] || { echo "not root: loop images skipped"; exit 0; }
images=$(mktemp -d)
trap 'for m in "$images"/*.mnt; do umount "$m" 2>/dev/null || true; done; rm -rf "$images"' EXIT
for fs in xfs btrfs; do
  command -v "mkfs.$fs" >/dev/null || { echo "mkfs.$fs missing: $fs skipped"; continue; }
  truncate -s 6G "$images/$fs.img"
  "mkfs.$fs" -q "$images/$fs.img" >/dev/null
  mkdir "$images/$fs.mnt"
  mount -o loop "$images/$fs.img" "$images/$fs.mnt" || { echo "$fs: mount failed"; continue; }
  run "$images/$fs.mnt"
  umount "$images/$fs.mnt"
done
