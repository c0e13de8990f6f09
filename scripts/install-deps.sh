#!/usr/bin/env bash
# Installs from Debian's packages whatever Hollin needs and is missing.
# Usage: scripts/install-deps.sh [build|test|bench|fuzz|conformance]...   (default: build test)
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

build_pkgs=(g++ cmake ninja-build make pkg-config ccache
  libboost1.81-dev libboost-context1.81-dev libboost-url1.81-dev
  libssl-dev libnghttp2-dev nlohmann-json3-dev libisal-dev libjemalloc-dev libexpat1-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev)
# Real S3 clients and tools the end-to-end tests drive (chromium: a headless browser that
# uploads from a page of another origin).
test_pkgs=(python3 python3-boto3 python3-requests python3-h2 awscli s3cmd rclone curl
  nghttp2-client openssl attr nodejs npm chromium)
bench_pkgs=(nginx nghttp2-client wrk apache2-utils hyperfine xfsprogs btrfs-progs time)
# clang 16: libstdc++ 12's <expected> needs more of C++20 than clang 14 has.
# python3-h2: the HTTP/2 seed generator.
fuzz_pkgs=(clang-16 libclang-rt-16-dev python3-h2)
# The public S3 conformance suite (scripts/s3-tests.sh) is pytest + boto3.
conformance_pkgs=(python3 python3-boto3 python3-pytest python3-pytest-timeout python3-pytest-xdist
  python3-munch python3-isodate python3-tz python3-dateutil python3-requests python3-yaml
  python3-httplib2 python3-gevent python3-lxml)

groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(build test)

wanted=()
for g in "${groups[@]}"; do
  case "$g" in
    build) wanted+=("${build_pkgs[@]}") ;;
    test) wanted+=("${test_pkgs[@]}") ;;
    bench) wanted+=("${bench_pkgs[@]}") ;;
    fuzz) wanted+=("${fuzz_pkgs[@]}") ;;
    conformance) wanted+=("${conformance_pkgs[@]}") ;;
    *) echo "unknown package group: $g" >&2; exit 2 ;;
  esac
done

# The JavaScript SDK the end-to-end tests drive, at the versions package-lock.json pins;
# installed again only when the lock file changed since the last install.
install_js_sdk() {
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/tests/e2e/js"
  if [ -f "$dir/node_modules/.package-lock.json" ] &&
    [ "$dir/node_modules/.package-lock.json" -nt "$dir/package-lock.json" ]; then
    return 0
  fi
  (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
}
wants_js=false
for g in "${groups[@]}"; do
  [ "$g" = test ] && wants_js=true
done

missing=()
for p in "${wanted[@]}"; do
  # NodeSource's nodejs package ships npm itself and conflicts with Debian's.
  if [ "$p" = npm ] && command -v npm >/dev/null; then continue; fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  if $wants_js; then install_js_sdk; fi
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
if $wants_js; then install_js_sdk; fi
