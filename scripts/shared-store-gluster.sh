#!/usr/bin/env bash
# Runs the shared-store end-to-end test (tests/e2e/test_shared_store.py) over a single-node
# GlusterFS volume on this host, mounted twice through FUSE, one server on the first mount and
# two on the second, so renames, extended attributes and caching go through a distributed file
# system. Not part of the test run (it starts glusterd). Needs root and /dev/fuse.
# Usage: scripts/shared-store-gluster.sh [path to hollin]   (default: build/hollin)
set -euo pipefail
cd "$(dirname "$0")/.."
hollin=$(realpath "${1:-build/hollin}")
scripts/install-deps.sh test
if ! command -v glusterd >/dev/null; then
  apt-get install -y -qq --no-install-recommends glusterfs-server glusterfs-client >/dev/null
fi
pgrep -x glusterd >/dev/null || glusterd
for _ in $(seq 50); do gluster pool list >/dev/null 2>&1 && break; sleep 0.2; done

work=$(mktemp -d /tmp/hollin-gluster-XXXXXX)
volume="hollin-$(basename "$work" | tr -dc 'a-zA-Z0-9')"
mkdir -p "$work/brick" "$work/m1" "$work/m2"
cleanup() {
  umount "$work/m1" "$work/m2" 2>/dev/null || true
  gluster --mode=script volume stop "$volume" force >/dev/null 2>&1 || true
  gluster --mode=script volume delete "$volume" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
# The brick's host must be a name glusterd knows as itself; a loopback address is refused.
gluster --mode=script volume create "$volume" "$(hostname):$work/brick" force >/dev/null
# HOLLIN_GLUSTER_CACHES=on keeps GlusterFS's client caches as they come (they break the
# test: see docs/shared-storage.md); by default every cache of metadata and data is off.
mount_options=""
if [ "${HOLLIN_GLUSTER_CACHES:-off}" = off ]; then
  for option in performance.stat-prefetch performance.quick-read performance.io-cache \
    performance.read-ahead performance.write-behind performance.open-behind \
    performance.readdir-ahead performance.nl-cache performance.md-cache-statfs; do
    gluster --mode=script volume set "$volume" "$option" off >/dev/null 2>&1 || true
  done
  mount_options="-o attribute-timeout=0,entry-timeout=0,negative-timeout=0"
fi
gluster --mode=script volume start "$volume" >/dev/null
# shellcheck disable=SC2086
mount -t glusterfs $mount_options "$(hostname):/$volume" "$work/m1"
# shellcheck disable=SC2086
mount -t glusterfs $mount_options "$(hostname):/$volume" "$work/m2"
cd tests/e2e
HOLLIN_BINARY="$hollin" HOLLIN_SHARED_MOUNTS="$work/m1:$work/m2" \
  python3 -W ignore::ResourceWarning -m unittest -v test_shared_store
