# Sourced by the benchmarks right after they change to the top folder. With BENCH_CPUS set
# (a taskset list, say "0,1") the benchmark runs again on those CPUs alone, and with it the
# server, nginx and every client it starts: on a machine with more cores, figures then compare
# with those of the 2-core machines the goals were set on.
if [[ -n "${BENCH_CPUS:-}" && "${BENCH_PINNED_TO:-}" != "$BENCH_CPUS" ]]; then
  export BENCH_PINNED_TO=$BENCH_CPUS
  exec taskset -c "$BENCH_CPUS" "bench/$(basename "$0")" "$@"
fi
