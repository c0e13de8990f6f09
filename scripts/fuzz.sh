#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 16, ASan + UBSan) and runs each on its corpus.
# Usage: scripts/fuzz.sh [-t seconds] [-n executions] [-j jobs] [target...]
#   default: 60 seconds per target, every target (tests/fuzz/fuzz_<target>.cpp). With both -t
#   and -n a target stops at whichever comes first; with -n alone, only the count limits it.
# New interesting inputs go to build-fuzz/corpus/<target> (seeds stay untouched); a finding is
# written as build-fuzz/findings/<target>/crash-*, and the script ends non-zero. Copy a finding
# into tests/fuzz/corpus/<target>/ once it is fixed, so every test build replays it.
# Each target's last line of statistics (executions, edges "cov:", features "ft:") is printed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=""
runs=""""
jobs=1
while getopts "t:n:j:" opt; do
  case "$opt" in
    t) seconds="$OPTARG" ;;
    n) runs="$OPTARG" ;;
    j) jobs="$OPTARG" ;;
    *) echo "usage: $0 [-t seconds] [-n executions] [-j jobs] [target...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

scripts/install-deps.sh build fuzz
build=build-fuzz
CC=clang-16 CXX=clang++-16 cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHOLLIN_FUZZ=ON -DHOLLIN_TESTS=OFF >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in tests/fuzz/fuzz_*.cpp; do
    f=${f#tests/fuzz/fuzz_}
    targets+=("${f%.cpp}")
  done
fi
cmake --build "$build" -j"$jobs" --target "${targets[@]/#/fuzz_}"

limit=()
[ -z "$seconds" ] && [ -z "$runs" ] && seconds=60
[ -n "$seconds" ] && limit+=(-max_total_time="$seconds")
[ -n "$runs" ] && limit+=(-runs="$runs")
status=0
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t" "$build/findings/$t"
  log="$build/findings/$t/last-run.log"
  # close_fd_mask=3: the server's own log lines would drown the statistics; libFuzzer keeps
  # its output and the sanitizers' reports on a copy of stderr.
  if ! "$build/tests/fuzz/fuzz_$t" "${limit[@]}" -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$t/" -timeout=20 -rss_limit_mb=4096 \
    "$build/corpus/$t" "tests/fuzz/corpus/$t" >"$log" 2>&1; then
    status=1
    echo "$t: FINDING, see $log and $build/findings/$t/"
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  line=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  echo "$t: executions ${execs:-?}; ${line}"
done
exit $status
