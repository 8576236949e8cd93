#!/bin/bash
# The logarithm of a numbered series of KOV files on a SLURM cluster: a job array whose tasks
# each take one contiguous share of the frames and write one output file per frame.
#
#   sbatch --array=0-9 scripts/slurm-example.sh FIRST LAST
#
# e.g. "sbatch --array=0-9 scripts/slurm-example.sh 1 20000": ten tasks of 2000 frames each.
# Submit it from the directory that holds the frames (the tasks run there). The array may start
# anywhere and go in steps (--array=1-10, --array=0-18:2 work the same); tasks beyond the frames
# have nothing to do. Task k of n (k counted from 0 along the array's ids, n tasks) takes
#   FIRST + k*N/n  ..  FIRST + (k+1)*N/n - 1      (N = LAST - FIRST + 1, divisions rounded down)
# so the shares follow each other without gaps or overlaps and differ in size by at most one.
# Arrays whose ids are not evenly spaced (--array=1,3,10) are refused: SLURM does not tell a
# task where it stands in such a list.
#
# Each task runs scripts/log-frames on its share (file names IN and OUT, the program MORV_LOG:
# see there). A frame that is not there is counted as missing and the rest of the share is
# processed; the task's log (morv_log-JOB_TASK.txt) shows the counts and morv_log's summary
# lines. A task fails when a morv_log run fails, and then the job fails ("sbatch --wait" exits
# with 1). Submitting the same command again does only the frames whose outputs are missing or
# older than their inputs: after a failure or a cancelled task, fix the cause and resubmit.
#
# The outputs gathered into one series file SERIES (image N from frame N), once the array is
# done, as a job of its own without --array:
#   job=$(sbatch --parsable --array=0-9 scripts/slurm-example.sh 1 20000)
#   GATHER=series.kov sbatch --dependency=afterok:$job scripts/slurm-example.sh 1 20000
#
# Outside SLURM (to try it) set the variables yourself:
#   SLURM_ARRAY_TASK_ID=0 SLURM_ARRAY_TASK_COUNT=2 scripts/slurm-example.sh 1 40
#
#SBATCH --job-name=morv_log
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --time=01:00:00
#SBATCH --output=morv_log-%A_%a.txt
set -euo pipefail
fail() {
  echo "slurm-example.sh: $*" >&2
  exit 2
}
[ $# -eq 2 ] || fail "usage: sbatch --array=0-9 $0 FIRST LAST"
first=$1 last=$2
for v in "$first" "$last"; do
  [[ $v =~ ^[0-9]+$ ]] || fail "not a frame number: $v"
done
first=$((10#$first)) last=$((10#$last))
[ "$first" -le "$last" ] || fail "FIRST ($first) is after LAST ($last)"

# sbatch runs a copy of this file from its spool directory; the scripts beside the original, and
# the build beside them, are found through the path the job was submitted with.
script=$0
if [ -n "${SLURM_JOB_ID:-}" ]; then
  script=$(scontrol show job "$SLURM_JOB_ID" | sed -n 's/^ *Command=//p' | head -n 1)
  [ -n "$script" ] || fail "scontrol does not show the script of job $SLURM_JOB_ID"
fi
scripts=$(dirname "$script")
# A task gets the cores SLURM gave it (--cpus-per-task), not all cores of the node it shares.
if [ -n "${SLURM_CPUS_PER_TASK:-}" ] && [ -z "${MORV_THREADS:-}" ]; then
  export MORV_THREADS=$SLURM_CPUS_PER_TASK
fi

if [ -n "${GATHER:-}" ]; then
  [ -z "${SLURM_ARRAY_TASK_ID:-}" ] || fail "GATHER is a job of its own: submit it without --array"
  exec "$scripts/log-frames" --gather "$GATHER" "$first" "$last"
fi

# This task's place k from 0, and the number of tasks n, from the array's ids MIN, MIN+STEP, ...
# MAX. SLURM sets all five; by hand ID and COUNT are enough.
id=${SLURM_ARRAY_TASK_ID:?not set: submit with sbatch --array=... or set it by hand}
n=${SLURM_ARRAY_TASK_COUNT:?not set: submit with sbatch --array=... or set it by hand}
min=${SLURM_ARRAY_TASK_MIN:-0}
step=${SLURM_ARRAY_TASK_STEP:-1}
max=${SLURM_ARRAY_TASK_MAX:-$((min + (n - 1) * step))}
for v in "$id" "$n" "$min" "$step" "$max"; do
  [[ $v =~ ^[0-9]+$ ]] || fail "not an array id or count: $v"
done
if [ "$n" -lt 1 ] || [ "$step" -lt 1 ] || [ "$id" -lt "$min" ] || [ "$id" -gt "$max" ] ||
  [ $(((max - min) % step)) -ne 0 ] || [ $(((max - min) / step + 1)) -ne "$n" ] ||
  [ $(((id - min) % step)) -ne 0 ]; then
  fail "cannot tell the share of task $id among $n ids from $min to $max in steps of $step:" \
    "give the array as --array=A-B or --array=A-B:STEP"
fi
k=$(((id - min) / step))
total=$((last - first + 1))
from=$((first + k * total / n))
to=$((first + (k + 1) * total / n - 1))
if [ "$to" -lt "$from" ]; then
  echo "task $k of $n: no frames"
  exit 0
fi
echo "task $k of $n (array id $id): frames $from to $to"
exec "$scripts/log-frames" "$from" "$to"
