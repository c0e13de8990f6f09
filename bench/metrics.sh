#!/usr/bin/env bash
# What counting costs (not part of the test run): GET of one 4 KiB object in requests per
# second, 64 keep-alive connections (wrk), against two servers on one store, one with metrics
# enabled (HOLLIN_METRICS_TOKEN set) and one without. The runs alternate, three each, and the
# best of each side is compared, so a noisy neighbour hurts both alike.
# Usage: bench/metrics.sh [seconds]   (default 10); HOLLIN_BENCH_BINARY skips the build.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/pin_cpus.sh
secs=${1:-10}
root=$(pwd)
hollin=$(bench/release_hollin.sh build bench)
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

access=bench
mkdir -p "$work/store"
secret=$("$hollin" account create --folder "$work/store" "$access" --json |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["secret"])')
start() {  # name [env assignments...]: starts a server, sets port_<name>
  local name=$1
  shift
  env "$@" "$hollin" serve --folder "$work/store" --ip 127.0.0.1 --port 0 >"$work/$name.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do grep -q '^Serving on' "$work/$name.out" && break; sleep 0.1; done
  local port
  port=$(sed -n 's/^Serving on .*:\([0-9]*\)$/\1/p' "$work/$name.out")
  [[ -n "$port" ]] || { cat "$work/$name.out"; exit 1; }
  printf -v "port_$name" '%s' "$port"
}
start off
start on HOLLIN_METRICS_TOKEN=bench-token

hdrs=()
sign() {  # METHOD URL
  hdrs=()
  local line
  while IFS= read -r line; do hdrs+=(-H "$line"); done < <(
    /usr/bin/python3 bench/objects_sign.py "$1" "$2" "$access" "$secret")
}
head -c 4096 /dev/urandom >"$work/small"
base=http://127.0.0.1:$port_off
sign PUT "$base/bench"
curl -sf -o /dev/null "${hdrs[@]}" -X PUT "$base/bench"
sign PUT "$base/bench/small"
curl -sf -o /dev/null "${hdrs[@]}" -T "$work/small" "$base/bench/small"

rps() {  # port: requests per second of GET 4 KiB
  local url=http://127.0.0.1:$1/bench/small out
  sign GET "$url"
  # Signed for each server: its Host header carries the port.
  out=$(wrk -t2 -c64 -d"${secs}s" "${hdrs[@]}" "$url")
  if grep -q Non-2xx <<<"$out"; then echo "non-2xx answers: $out" >&2; exit 1; fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}
best_off=0
best_on=0
for round in 1 2 3; do
  off=$(rps "$port_off")
  on=$(rps "$port_on")
  echo "round $round: metrics off $off req/s, on $on req/s"
  best_off=$(awk -v a="$best_off" -v b="$off" 'BEGIN {print (b > a ? b : a)}')
  best_on=$(awk -v a="$best_on" -v b="$on" 'BEGIN {print (b > a ? b : a)}')
done
awk -v f="$best_off" -v n="$best_on" 'BEGIN {
  printf "GET 4 KiB best of 3: off %.0f req/s, on %.0f req/s, on/off %.3f\n", f, n, n / f}'
curl -sf -H "Authorization: Bearer bench-token" "http://127.0.0.1:$port_on/-/metrics" |
  grep -E '^hollin_requests_total\{operation="GetObject"' || true
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
