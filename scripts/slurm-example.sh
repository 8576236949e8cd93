#!/bin/bash
# The logarithm of a numbered series of KOV files on a SLURM cluster: a job array whose tasks
# each take one contiguous share of the frames and write one output file per frame.
#
#   sbatch --array=0-9 scripts/slurm-example.sh FIRST LAST
#
# e.g. "sbatch --array=0-9 scripts/slurm-example.sh 1 20000": ten tasks of 2000 frames each.
# The array may start anywhere (--array=1-10 works the same); a task beyond the frames has
# nothing to do. Task k of n (k counted from 0 from the array's first id, n tasks) takes
#   FIRST + k*N/n  ..  FIRST + (k+1)*N/n - 1      (N = LAST - FIRST + 1, divisions rounded down)
# so the shares follow each other without gaps or overlaps and differ in size by at most one.
#
# File names, as in scripts/parallel-example (morv_log name patterns, "%" takes the number):
#   IN   default frame_%%%%%.kov       the input frames, relative to the submit directory
#   OUT  default log/frame_%%%%%.kov   one output per frame, with the frame's number
#   MORV_LOG  the program, default morv_log from the PATH
# Each task runs
#   morv_log -omod n -odum -1000 "frame_%%%%%.kov,FIRSTOFSHARE,LASTOFSHARE" "log/frame_%%%%%.kov"
# and ends with morv_log's summary line (images read, written, missing, skipped) in its log.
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
if [ $# -lt 2 ]; then
  echo "usage: sbatch --array=0-9 $0 FIRST LAST" >&2
  exit 2
fi
first=$1 last=$2
in=${IN:-frame_%%%%%.kov}
out=${OUT:-log/frame_%%%%%.kov}
morv_log=${MORV_LOG:-morv_log}

for v in "$first" "$last"; do
  [[ $v =~ ^[0-9]+$ ]] || { echo "not a frame number: $v" >&2; exit 2; }
done

# This task's number k from 0, and the number of tasks n.
id=${SLURM_ARRAY_TASK_ID:?not set: submit with sbatch --array=... or set it by hand}
n=${SLURM_ARRAY_TASK_COUNT:?not set: submit with sbatch --array=... or set it by hand}
k=$((id - ${SLURM_ARRAY_TASK_MIN:-0}))
total=$((last - first + 1))
from=$((first + k * total / n))
to=$((first + (k + 1) * total / n - 1))
if [ "$to" -lt "$from" ]; then
  echo "task $k of $n: no frames"
  exit 0
fi
echo "task $k of $n: frames $from to $to"
mkdir -p "$(dirname "$out")"
exec "$morv_log" -omod n -odum -1000 "$in,$from,$to" "$out" </dev/null
