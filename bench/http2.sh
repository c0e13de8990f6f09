#!/usr/bin/env bash
# HTTP/2 over TLS benchmark of the S3 server beside nginx (HTTP/2 and TLS) serving the very
# same object files (not part of the test run), with h2load:
#  1. GET of a 4 KiB object: requests per second with 64 streams over 4 connections;
#  2. GET of a 256 MiB object: MB/s (10^6 bytes/s) on one stream, best of 3;
# and the same two over HTTP/1.1 on TLS (4 KiB: 64 connections; 256 MiB: one).
# Requests to the server carry one version-4 header signature over "UNSIGNED-PAYLOAD",
# replayed for the allowed clock skew; on HTTP/2 the signed host is ":authority".
# Usage: bench/http2.sh [seconds]   (default 10); HOLLIN_BENCH_BINARY skips the build.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/pin_cpus.sh
secs=${1:-10}
hollin=$(bench/release_hollin.sh build bench)
load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "load average at start: $(load)"

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

# --- the server over TLS, one account ------------------------------------------------------
access=bench
mkdir -p "$work/store"
secret=$("$hollin" account create --folder "$work/store" "$access" --json |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["secret"])')
"$hollin" serve --folder "$work/store" --ip 127.0.0.1 --port 0 \
  --cert-file "$work/cert.pem" --key-file "$work/key.pem" >"$work/hollin.out" 2>&1 &
hpid=$!
pids+=($hpid)
for _ in $(seq 200); do grep -q '^Serving on' "$work/hollin.out" && break; sleep 0.1; done
hport=$(sed -n 's/^Serving on .*:\([0-9]*\)$/\1/p' "$work/hollin.out")
[[ -n "$hport" ]] || { cat "$work/hollin.out"; exit 1; }
hbase=https://127.0.0.1:$hport
echo "server: $hbase"

hdrs=()
sign() {  # METHOD URL: fills hdrs with -H arguments for curl and h2load
  hdrs=()
  local line
  while IFS= read -r line; do hdrs+=(-H "$line"); done < <(
    /usr/bin/python3 bench/objects_sign.py "$1" "$2" "$access" "$secret")
}
must() {  # expected-code description curl-arguments...
  local want=$1 what=$2 code
  shift 2
  code=$(curl -sk -o /dev/null -w '%{http_code}' "$@")
  [[ "$code" == "$want" ]] || { echo "$what: HTTP $code" >&2; exit 1; }
}

head -c 4096 /dev/urandom >"$work/small"
head -c $((256 << 20)) /dev/urandom >"$work/large"
sign PUT "$hbase/bench"
must 200 "CreateBucket" "${hdrs[@]}" -X PUT "$hbase/bench"
for name in small large; do
  sign PUT "$hbase/bench/$name"
  must 200 "PutObject $name" "${hdrs[@]}" -H 'Expect:' -T "$work/$name" "$hbase/bench/$name"
done
layer=$(dirname "$(find "$work/store" -type f -name small -path '*/bench/*' | head -1)")
[[ -f "$layer/large" ]] || { echo "object files not found in the store" >&2; exit 1; }

# --- nginx: HTTP/2 and HTTP/1.1 on TLS, from the server's bucket folder ----------------------
nport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
ng=$work/nginx
mkdir -p "$ng/tmp"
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
  keepalive_requests 1000000;
  client_body_temp_path $ng/tmp/body;
  proxy_temp_path $ng/tmp/proxy;
  fastcgi_temp_path $ng/tmp/fastcgi;
  uwsgi_temp_path $ng/tmp/uwsgi;
  scgi_temp_path $ng/tmp/scgi;
  server {
    listen 127.0.0.1:$nport ssl http2;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    location /get/ { alias $layer/; }
  }
}
CONF
nginx -e "$ng/error.log" -c "$ng/nginx.conf" -g 'daemon off;' &
pids+=($!)
nbase=https://127.0.0.1:$nport
for _ in $(seq 100); do curl -sk -o /dev/null "$nbase/get/small" && break; sleep 0.1; done
must 200 "nginx GET small" "$nbase/get/small"
echo "nginx:  $nbase"

# h2load summary: "finished in 10.00s, 12345.60 req/s, 50.12MB/s"; flags failed requests.
h2rate() {  # field url h2load-arguments...: field 1 is req/s, 2 is MB/s (10^6 bytes/s)
  local field=$1 url=$2 out
  shift 2
  out=$(h2load "$@" "$url")
  awk -v f="$field" '/^finished in/ {split($0, p, ", "); r = p[f + 1] + 0;
      if (p[f + 1] ~ /GB\/s/) r *= 1000; if (p[f + 1] ~ /KB\/s/) r /= 1000}
    /^status codes:/ {bad = $0 ~ /[1-9][0-9]* 2xx/ ? "" : $0}
    /^requests:/ {if ($0 !~ / 0 failed/) bad = $0}
    END {printf "%s%s", r, (bad ? " (" bad ")" : "")}' <<<"$out"
}
row() {  # name unit hollin nginx
  awk -v n="$1" -v u="$2" -v h="$3" -v g="$4" 'BEGIN {split(h, hv, " "); split(g, gv, " ");
    printf "%-22s hollin %10.1f %s   nginx %10.1f %s   hollin/nginx %.2f", n, hv[1], u, gv[1], u,
      (gv[1] > 0 ? hv[1] / gv[1] : 0);
    if (h ~ /\(/ || g ~ /\(/) printf "   [hollin %s | nginx %s]", h, g;
    print ""}'
}
best() {  # url h2load-arguments...: best MB/s of three runs
  local b=0 r
  for _ in 1 2 3; do
    r=$(h2rate 2 "$@")
    b=$(awk -v a="$b" -v r="$r" 'BEGIN {print (r + 0 > a ? r + 0 : a)}')
  done
  echo "$b"
}

for proto in h2 h1; do
  if [[ $proto == h2 ]]; then
    label="HTTP/2"
    small=(-D "$secs" -c 4 -m 16)
    large=(-n 1 -c 1 -m 1)
  else
    label="HTTP/1.1"
    small=(-D "$secs" -c 64 --h1)
    large=(-n 1 -c 1 --h1)
  fi
  echo "== $label over TLS"
  sign GET "$hbase/bench/small"
  h=$(h2rate 1 "$hbase/bench/small" "${small[@]}" "${hdrs[@]}")
  n=$(h2rate 1 "$nbase/get/small" "${small[@]}")
  row "GET 4 KiB $label" "req/s" "$h" "$n"
  sign GET "$hbase/bench/large"
  h=$(best "$hbase/bench/large" "${large[@]}" "${hdrs[@]}")
  n=$(best "$nbase/get/large" "${large[@]}")
  row "GET 256 MiB $label" "MB/s" "$h" "$n"
done
kill -0 "$hpid" || { echo "the server ended; its output:" >&2; tail -20 "$work/hollin.out" >&2; exit 1; }
echo "load average at end: $(load)"
