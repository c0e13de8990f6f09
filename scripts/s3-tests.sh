#!/usr/bin/env bash
# Runs the public S3 conformance suite (s3-tests) against a fresh `hollin serve` with three
# accounts (main, alt, tenant) and writes a summary: passed, failed, skipped, and the first
# line of each failure, by group. Not part of `make test`.
#
# Usage: scripts/s3-tests.sh [-b BINARY] [-o OUTDIR] [-j JOBS] [-k EXPR] [pytest args...]
#   S3TESTS_DIR   the suite's folder (default: ../shared/s3-tests beside the checkout)
#   -b            the hollin binary (default: build/hollin, built by `make build` if missing)
#   -o            where the summary, the junit file and the server log go (default: build-s3-tests)
#   -j            parallel pytest workers (default: the CPU count, at most 8)
#   -k            a pytest -k expression selecting tests
# Excluded, as they test services this server does not offer or Ceph's own behaviour:
# test_iam.py, test_sts.py, test_sns.py, test_s3select.py (IAM, STS, SNS and S3 Select
# endpoints), and tests marked fails_on_aws (Ceph extensions that real S3 refuses too),
# cloud_transition / cloud_restore (a second cloud tier) and s3website (Ceph's website
# endpoint, a separate host name).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
suite="${S3TESTS_DIR:-$top/../shared/s3-tests}"
binary="$top/build/hollin"
out="$top/build-s3-tests"
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
kexpr=""
while getopts "b:o:j:k:" opt; do
  case "$opt" in
    b) binary="$OPTARG" ;;
    o) out="$OPTARG" ;;
    j) jobs="$OPTARG" ;;
    k) kexpr="$OPTARG" ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))

if [ ! -d "$suite/s3tests" ]; then
  echo "no s3-tests suite at $suite (set S3TESTS_DIR)" >&2
  exit 2
fi
"$top/scripts/install-deps.sh" build conformance
if [ ! -x "$binary" ]; then
  make -C "$top" build
fi

mkdir -p "$out"
work=$(mktemp -d /tmp/hollin-s3-tests.XXXXXX)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

store="$work/store"
mkdir -p "$store"
make_account() { # access secret
  printf '%s\n' "$2" | "$binary" account create --folder "$store" "$1" --secret-stdin \
    --bucket-deletion --json >/dev/null 2>&1 ||
    "$binary" account create --folder "$store" "$1" --secret "$2" --bucket-deletion \
      --json >/dev/null
}
make_account s3main mainsecret0123456789abcdefghijklmnopqrst
make_account s3alt altsecret0123456789abcdefghijklmnopqrstu
make_account s3tenant tenantsecret0123456789abcdefghijklmnopq

"$binary" serve --folder "$store" --ip 127.0.0.1 --port 0 >"$out/server.log" 2>&1 &
server_pid=$!
port=""
for _ in $(seq 1 200); do
  port=$(sed -n 's/^Serving on .*:\([0-9]*\)$/\1/p' "$out/server.log" | head -n 1)
  [ -n "$port" ] && break
  sleep 0.05
done
if [ -z "$port" ]; then
  echo "the server did not start:" >&2
  cat "$out/server.log" >&2
  exit 1
fi

cat >"$work/s3tests.conf" <<CONF
[DEFAULT]
host = 127.0.0.1
port = $port
is_secure = False
ssl_verify = False

[fixtures]
bucket prefix = hollin-{random}-

[s3 main]
display_name = s3main
user_id = s3main
email = s3main@example.com
api_name = default
access_key = s3main
secret_key = mainsecret0123456789abcdefghijklmnopqrst

[s3 alt]
display_name = s3alt
user_id = s3alt
email = s3alt@example.com
access_key = s3alt
secret_key = altsecret0123456789abcdefghijklmnopqrstu

[s3 tenant]
display_name = s3tenant
user_id = s3tenant
email = s3tenant@example.com
access_key = s3tenant
secret_key = tenantsecret0123456789abcdefghijklmnopq
tenant = testx

[iam]
email = iam@example.com
user_id = iam
access_key = iamunused
secret_key = iamunused
display_name = iam

[iam root]
access_key = iamrootunused
secret_key = iamrootunused
user_id = iamroot
email = iamroot@example.com

[iam alt root]
access_key = iamaltunused
secret_key = iamaltunused
user_id = iamalt
email = iamalt@example.com
CONF

markers="not fails_on_aws and not cloud_transition and not cloud_restore and not s3website"
markers="$markers and not s3select and not sns and not test_of_sts and not webidentity_test"
args=(-q -p no:cacheprovider -o cache_dir="$work/cache" --junitxml="$out/junit.xml"
  -m "$markers" --timeout=120 -rN)
if [ "$jobs" -gt 1 ]; then
  args+=(-n "$jobs")
fi
[ -n "$kexpr" ] && args+=(-k "$kexpr")

echo "s3-tests against 127.0.0.1:$port ($jobs workers); summary in $out/summary.txt"
set +e
(cd "$suite" && S3TEST_CONF="$work/s3tests.conf" /usr/bin/python3 -m pytest "${args[@]}" \
  s3tests/functional/test_s3.py s3tests/functional/test_headers.py "$@") >"$out/pytest.log" 2>&1
set -e
/usr/bin/python3 "$top/scripts/s3_tests_summary.py" "$out/junit.xml" "$suite" >"$out/summary.txt"
head -n 40 "$out/summary.txt"
