#!/usr/bin/env bash
# Network benchmark of the S3 server (not part of the test run):
#  1. requests per second for a small fixed answer (an unsigned GET, answered with the
#     403 InvalidSecurity document) over keep-alive with 64 connections (wrk);
#  2. the server's resident memory with 1000 idle connections open.
# Usage: bench/http_serve.sh [seconds]   (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/pin_cpus.sh
secs=${1:-10}
scripts/install-deps.sh build bench
# GCC 12 raises false alarms of these kinds at -O3; they stay warnings here.
cmake -G Ninja -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DHOLLIN_TESTS=OFF \
  -DHOLLIN_BENCHMARKS=ON "-DCMAKE_CXX_FLAGS=-Wno-error=restrict -Wno-error=stringop-overflow \
-Wno-error=array-bounds -Wno-error=maybe-uninitialized -Wno-error=stringop-overread" >/dev/null
cmake --build build-bench -j2 --target http_serve

out=$(mktemp)
build-bench/bench/http_serve >"$out" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true; rm -f "$out"' EXIT
for _ in $(seq 100); do grep -q '^http://' "$out" && break; sleep 0.1; done
url=$(grep -m1 '^http://' "$out")
echo "server: $url (pid $pid)"

echo "== keep-alive, 64 connections, ${secs}s: GET /bucket/key (403 document)"
wrk -t2 -c64 -d"${secs}s" --latency "$url/bucket/key" | grep -E 'Requests/sec|Latency|requests in'

rss() { awk '/VmRSS/ {print $2 " kB"}' "/proc/$pid/status"; }
echo "== memory"
echo "RSS before idle connections: $(rss)"
python3 - "$url" "$pid" <<'PY'
import socket, sys, time
host, port = sys.argv[1].removeprefix("http://").rsplit(":", 1)
conns = [socket.create_connection((host, int(port))) for _ in range(1000)]
time.sleep(1)
rss = [l for l in open(f"/proc/{sys.argv[2]}/status") if l.startswith("VmRSS")][0].split()[1]
print(f"RSS with 1000 idle connections: {rss} kB")
s = socket.create_connection((host, int(port)))
s.sendall(b"GET /bucket/key HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
print("new request still answered:", s.recv(100).split(b"\r\n")[0].decode())
for c in conns:
    c.close()
PY
