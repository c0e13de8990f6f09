#!/usr/bin/env bash
# Object benchmark of the S3 server beside nginx on the same machine (not part of the test
# run). nginx serves the very files of the server's bucket (GET) and stores with its DAV
# module (PUT) into a folder on the same file system.
#  1. 4 KiB objects: GET, HEAD and PUT requests per second, 64 keep-alive connections (wrk;
#     ab for HEAD);
#  2. one 256 MiB object: GET and PUT throughput in MB/s (10^6 bytes/s; curl, best of 3);
#  3. single-core MD5 throughput on 8192-byte blocks (openssl speed), which bounds a large
#     PUT since the server digests every body for its ETag;
#  4. the disk: 4 KiB files written, flushed and renamed per second by 1 and by 16 writers,
#     the yardstick of the durable small PUT.
# Requests to the server carry a version-4 header signature over "UNSIGNED-PAYLOAD": one
# signed request stays valid for the allowed clock skew, so wrk replays it with any body.
# wrk PUTs rewrite one key over and over on both sides (a signature covers the path).
# Usage: bench/objects.sh [seconds]   (default 10); HOLLIN_BENCH_BINARY skips the build.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/pin_cpus.sh
secs=${1:-10}
root=$(pwd)
hollin=$(bench/release_hollin.sh build bench)
load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "load average at start: $(load)"

# BENCH_TMP=/dev/shm puts both stores on tmpfs, which takes the disk out of the PUT figures.
work=$(mktemp -d -p "${BENCH_TMP:-/tmp}")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# --- the server, one account ---------------------------------------------------------------
access=bench
mkdir -p "$work/store"
secret=$("$hollin" account create --folder "$work/store" "$access" --json |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["secret"])')
"$hollin" serve --folder "$work/store" --ip 127.0.0.1 --port 0 >"$work/hollin.out" 2>&1 &
hpid=$!
pids+=($hpid)
for _ in $(seq 200); do grep -q '^Serving on' "$work/hollin.out" && break; sleep 0.1; done
hport=$(sed -n 's/^Serving on .*:\([0-9]*\)$/\1/p' "$work/hollin.out")
[[ -n "$hport" ]] || { cat "$work/hollin.out"; exit 1; }
hbase=http://127.0.0.1:$hport
echo "server: $hbase"

hdrs=()
sign() {  # METHOD URL: fills hdrs with -H arguments for curl and wrk
  hdrs=()
  local line
  while IFS= read -r line; do hdrs+=(-H "$line"); done < <(
    /usr/bin/python3 bench/objects_sign.py "$1" "$2" "$access" "$secret")
}
alive() {  # stops the run with the server's last words when it is gone
  kill -0 "$hpid" 2>/dev/null && return 0
  local status=0
  wait "$hpid" || status=$?
  echo "the server ended (status $status); its last output:" >&2
  tail -20 "$work/hollin.out" >&2
  exit 1
}
must() {  # expected-codes description curl-arguments...: runs curl, fails on another status
  local want=$1 what=$2 code
  shift 2
  code=$(curl -s -o /dev/null -w '%{http_code}' "$@")
  [[ " $want " == *" $code "* ]] || { echo "$what: HTTP $code" >&2; exit 1; }
}

head -c 4096 /dev/urandom >"$work/small"
head -c $((256 << 20)) /dev/urandom >"$work/large"
sign PUT "$hbase/bench"
must 200 "CreateBucket" "${hdrs[@]}" -X PUT "$hbase/bench"
sign PUT "$hbase/bench/small"
must 200 "PutObject small" "${hdrs[@]}" -T "$work/small" "$hbase/bench/small"
sign PUT "$hbase/bench/large"
etag=$(curl -s -D - -o /dev/null "${hdrs[@]}" -H 'Expect:' -T "$work/large" "$hbase/bench/large" |
  tr -d '\r"' | awk 'tolower($1) == "etag:" {print $2}')
md5=$(md5sum <"$work/large" | cut -d' ' -f1)
[[ "$etag" == "$md5" ]] || { echo "ETag of the large object $etag is not its MD5 $md5" >&2; exit 1; }
# The folder that holds the bucket's files; nginx serves GETs straight from it.
layer=$(dirname "$(find "$work/store" -type f -name small -path '*/bench/*' | head -1)")
[[ -d "$layer" && -f "$layer/large" ]] || { echo "object files not found in the store" >&2; exit 1; }

# --- nginx: GET from the server's bucket folder, PUT through DAV ------------------------------
nport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
ng=$work/nginx
mkdir -p "$ng/tmp" "$ng/put"
user=""
[[ $(id -u) -eq 0 ]] && user="user $(id -un) $(id -gn);"
cat >"$ng/nginx.conf" <<CONF
$user
worker_processes 2;
pid $ng/nginx.pid;
error_log $ng/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_max_body_size 0;
  client_body_temp_path $ng/tmp/body;
  proxy_temp_path $ng/tmp/proxy;
  fastcgi_temp_path $ng/tmp/fastcgi;
  uwsgi_temp_path $ng/tmp/uwsgi;
  scgi_temp_path $ng/tmp/scgi;
  server {
    listen 127.0.0.1:$nport;
    location /get/ { alias $layer/; }
    location /put/ { root $ng; dav_methods PUT; create_full_put_path on; }
  }
}
CONF
nginx -e "$ng/error.log" -c "$ng/nginx.conf" -g 'daemon off;' &
pids+=($!)
nbase=http://127.0.0.1:$nport
for _ in $(seq 100); do curl -s -o /dev/null "$nbase/get/small" && break; sleep 0.1; done
must 200 "nginx GET small" "$nbase/get/small"
echo "nginx:  $nbase"

rps() {  # url [wrk arguments...]: requests per second, flagged when any answer was not 2xx
  local url=$1 out
  shift
  out=$(BENCH_BODY="$work/small" wrk -t2 -c64 -d"${secs}s" "$@" "$url")
  awk '/Requests\/sec/ {r = $2} /Non-2xx/ {bad = $NF}
    END {printf "%s%s", r, (bad ? " (" bad " non-2xx!)" : "")}' <<<"$out"
}
# wrk waits for a body after a HEAD answer, so HEADs are counted with ab (-i).
heads() {  # url [ab arguments...]: requests per second, flagged when any answer failed
  local url=$1 out
  shift
  out=$(ab -q -i -k -c 64 -t "$secs" -n 100000000 "$@" "$url" 2>&1)
  awk '/^Requests per second:/ {r = $4} /^(Failed requests|Non-2xx responses):/ && $NF > 0 {bad = $0}
    END {printf "%s%s", r, (bad ? " (" bad "!)" : "")}' <<<"$out"
}
mbps() {  # what codes url curl-arguments...: best of three in MB/s
  local what=$1 codes=$2 url=$3 best=0 run
  shift 3
  for _ in 1 2 3; do
    if [[ "$url" == "$hbase"* ]]; then sign "$what" "$url"; else hdrs=(); fi
    run=$(curl -s -o /dev/null -H 'Expect:' -w '%{http_code} %{speed_download} %{speed_upload}' \
      "${hdrs[@]}" "$@" "$url")
    [[ " $codes " == *" ${run%% *} "* ]] || { echo "$what $url: HTTP ${run%% *}" >&2; exit 1; }
    best=$(awk -v a="$best" -v r="$run" 'BEGIN {split(r, f, " "); s = (f[2] > f[3] ? f[2] : f[3]) / 1e6;
      print (s > a ? s : a)}')
  done
  echo "$best"
}
row() {  # name unit hollin nginx
  awk -v n="$1" -v u="$2" -v h="$3" -v g="$4" 'BEGIN {split(h, hv, " "); split(g, gv, " ");
    printf "%-12s hollin %10.1f %s   nginx %10.1f %s   hollin/nginx %.2f", n, hv[1], u, gv[1], u,
      (gv[1] > 0 ? hv[1] / gv[1] : 0);
    if (h ~ /non-2xx/ || g ~ /non-2xx/) printf "   [hollin %s | nginx %s]", h, g;
    print ""}'
}

echo "== 4 KiB objects, 64 keep-alive connections, ${secs}s each"
sign GET "$hbase/bench/small"
h=$(rps "$hbase/bench/small" "${hdrs[@]}")
alive
n=$(rps "$nbase/get/small")
row "GET 4 KiB" "req/s" "$h" "$n"
sign HEAD "$hbase/bench/small"
h=$(heads "$hbase/bench/small" "${hdrs[@]}")
alive
n=$(heads "$nbase/get/small")
row "HEAD 4 KiB" "req/s" "$h" "$n"
sign PUT "$hbase/bench/small-put"
h=$(rps "$hbase/bench/small-put" -s bench/objects_put.lua "${hdrs[@]}")
alive
n=$(rps "$nbase/put/small-put" -s bench/objects_put.lua)
row "PUT 4 KiB" "req/s" "$h" "$n"
cmp -s "$work/small" "$ng/put/small-put" || { echo "nginx stored a different 4 KiB body" >&2; exit 1; }
cmp -s "$work/small" "$layer/small-put" || { echo "server stored a different 4 KiB body" >&2; exit 1; }

echo "== one 256 MiB object, one connection, best of 3"
hget=$(mbps GET 200 "$hbase/bench/large")
alive
row "GET 256 MiB" "MB/s" "$hget" "$(mbps GET 200 "$nbase/get/large")"
hput=$(mbps PUT 200 "$hbase/bench/large-put" -T "$work/large")
alive
row "PUT 256 MiB" "MB/s" "$hput" "$(mbps PUT '201 204' "$nbase/put/large-put" -T "$work/large")"
cmp -s "$work/large" "$layer/large-put" || { echo "server stored a different large body" >&2; exit 1; }

echo "== MD5 on one core, 8192-byte blocks (openssl speed -evp md5)"
md5k=$(openssl speed -evp md5 -bytes 8192 -seconds 3 2>/dev/null | awk '/^md5/ {print $NF}')
awk -v k="${md5k%k}" -v p="$hput" 'BEGIN {m = k / 1000;
  printf "MD5 %.1f MB/s; PUT 256 MiB is %.0f%% of it (80%% wanted)\n", m, (m > 0 ? 100 * p / m : 0)}'
echo "== the disk under both: the server syncs every object before its rename, nginx does not"
python3 - "$work" <<'PY'
import os, sys, threading, time
body = os.urandom(4096)
def writers(n, secs=2):
    """4 KiB files written, flushed and renamed per second by n threads at once (the file
    system may commit concurrent flushes together, which is what the server's pool relies on)."""
    counts, end = [0] * n, time.monotonic() + secs
    def work(i):
        probe = os.path.join(sys.argv[1], f"probe{i}")
        while time.monotonic() < end:
            fd = os.open(probe + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
            os.write(fd, body)
            os.fsync(fd)
            os.close(fd)
            os.rename(probe + ".tmp", probe)
            counts[i] += 1
    threads = [threading.Thread(target=work, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(counts) / secs
for n in (1, 16):
    print(f"4 KiB write, fsync and rename, {n} writer{'s' if n > 1 else ''}: {writers(n):.0f} per second")
PY
dd if="$work/large" of="$work/probe-large" bs=1M conv=fsync 2>&1 |
  awk -F', ' '/copied/ {print "256 MiB write and fsync (dd, 1 MiB blocks): " $NF}'
echo "load average at end: $(load)"
