#!/usr/bin/env bash
# Runs every fuzzer of a fuzz build for RUNS executions or SECONDS, whichever
# ends first, and prints per target: executions, executions a second, coverage
# (edges, features), corpus size and findings. A finding (the input is kept in
# BUILD/findings/) does not stop the others; the exit code is 1 when any
# target found something.
#   fuzz/fuzz_long.sh BUILD RUNS SECONDS
set -u
build=$1 runs=$2 seconds=$3
mkdir -p "$build/findings" "$build/corpus-long"
status=0
rows=()
for f in "$build"/fuzz/fuzz_*; do
  n=$(basename "$f")
  seeds=fuzz/corpus/${n#fuzz_}
  mkdir -p "$build/corpus-long/$n"
  log="$build/findings/$n.log"
  echo "== $n (up to $runs executions or $seconds s)"
  "$f" -runs="$runs" -max_total_time="$seconds" -max_len=16384 -print_final_stats=1 \
       -artifact_prefix="$build/findings/$n-" "$build/corpus-long/$n" $( [ -d "$seeds" ] && echo "$seeds") \
       >"$log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -n 1)
  corpus=$(ls "$build/corpus-long/$n" | wc -l)
  found=$(ls "$build/findings" | grep -c "^$n-" || true)
  [ "$rc" -ne 0 ] && status=1 && grep -m1 -E 'ERROR|==[0-9]+==|deadly|timeout' "$log"
  rows+=("$(printf '%-22s %12s %10s %-22s %8s %9s' "$n" "${execs:-?}" "${rate:-?}" "${cov:-?}" "$corpus" "$found")")
done
printf '%-22s %12s %10s %-22s %8s %9s\n' target executions exec/s coverage corpus findings
printf '%s\n' "${rows[@]}"
exit $status
