#!/usr/bin/env bash
# The whole program against what a user would otherwise run and against its durable floor, in
# rounds that alternate the commands (a machine whose load drifts shifts every command alike):
#   morv_log      morv_log -omod n -odum -1 series.kov out_morv.kov
#   numpy_log.py  the same in vectorised numpy (numpy_log.py, beside this script)
#   log_floor     read every image through the library, flog10_array, write, fsync (log_floor.cpp)
#
#   bench/program/whole_program.sh BUILD_DIR [WORKDIR]
#
# BUILD_DIR holds src/morv_log and bench/log_floor (configure with -DMORV_BENCH=ON). WORKDIR
# (default ${TMPDIR:-/tmp}/morv_log_whole) gets series.kov, made once by make_series.py and kept
# while the settings stay, and the outputs. Environment: N (images, 10), DIM1, DIM2 (2048),
# DTYPE (float32|uint16|int32), ROUNDS (7), PYTHON (/usr/bin/python3, needs numpy).
# First the outputs of morv_log and numpy_log.py are compared (compare_outputs.py); then each
# round runs every command once, its output removed and `sync` run before it (untimed). Prints
# the median of each command, the ratios morv/numpy and morv/floor, and the load average.
# Exit status: 0 when the outputs agree and every command ran, 1 otherwise, 2 for wrong use.
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  sed -n '2,16p' "$0" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=${2:-${TMPDIR:-/tmp}/morv_log_whole}
morv_log=$build/src/morv_log
floor=$build/bench/log_floor
for p in "$morv_log" "$floor"; do
  [ -x "$p" ] || { echo "whole_program.sh: $p not found (build with -DMORV_BENCH=ON)" >&2; exit 2; }
done
py=${PYTHON:-/usr/bin/python3}
"$py" -c 'import numpy' 2>/dev/null || { echo "whole_program.sh: $py has no numpy" >&2; exit 2; }
n=${N:-10} dim1=${DIM1:-2048} dim2=${DIM2:-2048} dtype=${DTYPE:-float32} rounds=${ROUNDS:-7}
[[ $rounds =~ ^[0-9]+$ ]] && [ "$rounds" -ge 1 ] || { echo "ROUNDS must be 1 or more" >&2; exit 2; }

mkdir -p "$work"
cd "$work"
settings="--n $n --dim1 $dim1 --dim2 $dim2 --dtype $dtype"
if [ ! -f series.kov ] || [ "$(cat series.args 2>/dev/null)" != "$settings" ]; then
  rm -f series.kov series.args
  # shellcheck disable=SC2086
  "$py" "$here/make_series.py" --out "$work" --name series.kov $settings
  echo "$settings" >series.args
fi

names=(morv_log numpy_log.py log_floor)
outputs=(out_morv.kov out_numpy.kov out_floor.bin)
run() { # index
  case $1 in
  0) "$morv_log" -omod n -odum -1 series.kov out_morv.kov </dev/null >run.log 2>&1 ;;
  1) "$py" "$here/numpy_log.py" series.kov out_numpy.kov >run.log 2>&1 ;;
  2) "$floor" series.kov out_floor.bin >run.log 2>&1 ;;
  esac
}

echo "== outputs of morv_log and numpy_log.py"
for i in 0 1; do
  run "$i" || { echo "${names[i]} failed:" >&2; cat run.log >&2; exit 1; }
done
status=0
"$py" "$here/compare_outputs.py" --input series.kov out_morv.kov out_numpy.kov || status=1

echo "== $rounds rounds, alternating; series.kov: $settings, $(stat -c %s series.kov) bytes"
times=()
for ((r = 1; r <= rounds; r++)); do
  line="round $r:"
  for i in 0 1 2; do
    rm -f "${outputs[i]}"
    sync
    t0=$EPOCHREALTIME
    run "$i" || { echo "${names[i]} failed:" >&2; cat run.log >&2; exit 1; }
    t1=$EPOCHREALTIME
    # Microseconds, in whole numbers: bash has no other arithmetic.
    us=$((10#${t1/./} - 10#${t0/./}))
    times+=("$i $us")
    line+=$(printf '  %s %d.%03d s' "${names[i]}" $((us / 1000000)) $((us / 1000 % 1000)))
  done
  echo "$line"
done
printf '%s\n' "${times[@]}" | "$py" -c '
import statistics, sys
names = sys.argv[1:]
runs = {i: [] for i in range(len(names))}
for line in sys.stdin:
    i, t = line.split()
    runs[int(i)].append(int(t) / 1e6)
med = [statistics.median(runs[i]) for i in range(len(names))]
for name, m, r in zip(names, med, runs.values()):
    print("%-14s median %.3f s  (min %.3f, max %.3f)" % (name, m, min(r), max(r)))
print("morv/numpy = %.3f   morv/floor = %.3f" % (med[0] / med[1], med[0] / med[2]))
' "${names[@]}"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
