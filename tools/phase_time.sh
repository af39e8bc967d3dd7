#!/usr/bin/env bash
# Times the phases of `make test` and prints them at the end, with what each
# would take on a machine with 2 cores.
#   tools/phase_time.sh NAME COMMAND...   runs COMMAND, notes its wall and processor time
#   tools/phase_time.sh --summary         prints the table of the phases noted so far
#   tools/phase_time.sh --reset           forgets them
# Processor time is user + system of COMMAND and every process it waited for.
# On 2 cores a phase takes at least its processor time over 2 and at least its
# longest single step; the estimate is the larger of processor time / 2 and
# the wall time here when that was already bound by a single step (a build's
# link, one long test).
set -uo pipefail
log=${PHASE_LOG:-build/test-phases.txt}
cores=$(nproc)

case ${1:-} in
--reset) rm -f "$log"; exit 0 ;;
--summary)
  [ -s "$log" ] || exit 0
  echo
  echo "make test, phase by phase (this machine: $cores cores)"
  awk -F'\t' -v cores="$cores" '
    { wall[NR] = $2; cpu[NR] = $3; name[NR] = $1; tw += $2; tc += $3 }
    END {
      printf "  %-26s %10s %10s %14s\n", "phase", "wall (s)", "cpu (s)", "2 cores (s)"
      for (i = 1; i <= NR; ++i) {
        # Work that kept fewer than 2 cores busy here stays as long on 2 cores.
        est = cpu[i] / 2 > wall[i] ? cpu[i] / 2 : wall[i]
        te += est
        printf "  %-26s %10.0f %10.0f %14.0f\n", name[i], wall[i], cpu[i], est
      }
      printf "  %-26s %10.0f %10.0f %14.0f\n", "all", tw, tc, te
    }' "$log"
  exit 0 ;;
esac

name=$1
shift
mkdir -p "$(dirname "$log")"
TIMEFORMAT='%R %U %S'
{ time "$@" 2>&3; } 3>&2 2>"$log.time.$$"
rc=$?
read -r wall user sys < <(tail -n 1 "$log.time.$$")
rm -f "$log.time.$$"
printf '%s\t%s\t%s\n' "$name" "$wall" "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" >> "$log"
exit $rc
