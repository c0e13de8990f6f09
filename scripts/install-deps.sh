#!/usr/bin/env bash
# Installs from Debian's packages whatever Hollin needs and is missing.
# Usage: scripts/install-deps.sh [build|test|bench|fuzz]...   (default: build test)
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

build_pkgs=(g++ cmake ninja-build make pkg-config
  libboost1.81-dev libboost-context1.81-dev libboost-url1.81-dev
  libssl-dev libnghttp2-dev nlohmann-json3-dev libisal-dev
  libgtest-dev libgmock-dev libbenchmark-dev)
# Real S3 clients and tools the end-to-end tests drive.
test_pkgs=(python3 python3-boto3 awscli s3cmd rclone curl openssl attr)
bench_pkgs=(nginx wrk hyperfine)
fuzz_pkgs=(clang-14 libfuzzer-14-dev)

groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(build test)

wanted=()
for g in "${groups[@]}"; do
  case "$g" in
    build) wanted+=("${build_pkgs[@]}") ;;
    test) wanted+=("${test_pkgs[@]}") ;;
    bench) wanted+=("${bench_pkgs[@]}") ;;
    fuzz) wanted+=("${fuzz_pkgs[@]}") ;;
    *) echo "unknown package group: $g" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
