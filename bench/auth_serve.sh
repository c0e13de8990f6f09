#!/usr/bin/env bash
# Authenticated requests per second (not part of the test run): ListBuckets signed with
# version 4 in the header, over keep-alive with 64 connections (wrk), on a folder store with
# one account holding three buckets. One signed request is replayed; it stays valid for the
# allowed clock skew, far longer than the run.
# Usage: bench/auth_serve.sh [seconds]   (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/pin_cpus.sh
secs=${1:-10}
scripts/install-deps.sh build bench
# GCC 12 raises false alarms of these kinds at -O3; they stay warnings here.
cmake -G Ninja -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DHOLLIN_TESTS=OFF \
  -DHOLLIN_BENCHMARKS=ON "-DCMAKE_CXX_FLAGS=-Wno-error=restrict -Wno-error=stringop-overflow \
-Wno-error=array-bounds -Wno-error=maybe-uninitialized -Wno-error=stringop-overread" >/dev/null
cmake --build build-bench -j2 --target hollin signature_bench

work=$(mktemp -d)
out="$work/serve.log"
trap 'kill $pid 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/store"
secret=$(build-bench/hollin account create --folder "$work/store" bench --json |
  sed -n 's/.*"secret":"\([^"]*\)".*/\1/p')
for b in alpha beta gamma; do mkdir -p "$work/store/hollin/bench/$b/0"; done
build-bench/hollin serve --folder "$work/store" --ip 127.0.0.1 --port 0 >"$out" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q '^Serving on ' "$out" && break; sleep 0.1; done
port=$(sed -n 's/^Serving on .*:\([0-9]*\)$/\1/p' "$out")
echo "server: 127.0.0.1:$port (pid $pid)"

headers=$(/usr/bin/python3 - "$port" "$secret" <<'PY'
import sys
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
port, secret = sys.argv[1], sys.argv[2]
request = AWSRequest(method="GET", url=f"http://127.0.0.1:{port}/", data=b"")
S3SigV4Auth(Credentials("bench", secret), "s3", "us-east-1").add_auth(request)
for name, value in request.headers.items():
    print(f"{name}: {value}")
PY
)
args=()
while IFS= read -r line; do args+=(-H "$line"); done <<<"$headers"
echo "== check: $(curl -s -o /dev/null -w '%{http_code}' "${args[@]}" "http://127.0.0.1:$port/")"
echo "== keep-alive, 64 connections, ${secs}s: signed ListBuckets (3 buckets)"
wrk -t2 -c64 -d"${secs}s" --latency "${args[@]}" "http://127.0.0.1:$port/" |
  grep -E 'Requests/sec|Latency|requests in|Non-2xx'

echo "== one signature verification (string to sign, derivation, comparison)"
build-bench/bench/signature_bench --benchmark_min_time=0.5
