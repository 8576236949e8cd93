#!/usr/bin/env bash
# The SLURM example under a real SLURM: a one-node cluster of its own (munged, slurmctld and
# slurmd started here as root, with state, spool, sockets and ports of their own in a temporary
# folder), on a 40-frame series with gaps:
#   - the README's command, "sbatch --wait --array=0-3 scripts/slurm-example.sh 1 40", gives the
#     bytes of the same morv_log runs made one after another, and a dependent job gathers them;
#   - a task that fails (an unreadable frame) makes the job fail, and the others' frames are
#     written; resubmitting after the repair does only what is left;
#   - a job cut short (tasks cancelled with scancel) and submitted again ends with the same
#     bytes, without writing again what was done.
# The daemons are stopped by their process ids at the end, also when a check fails.
# Exit status 77 (a skip for ctest) where SLURM cannot start: not root, packages missing.
#   slurm_test.sh MORV_LOG KOV_CAT KOV_INFO SCRIPTS_DIR
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: $0 MORV_LOG KOV_CAT KOV_INFO SCRIPTS_DIR" >&2; exit 2; }
# Absolute: the jobs run in folders of their own.
MORV_LOG=$(realpath -e "$1") KOV_CAT=$(realpath -e "$2")
export MORV_LOG KOV_CAT
kov_info=$(realpath -e "$3") scripts=$(realpath -e "$4")
skip() {
  echo "SKIPPED: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "SLURM's daemons are started as root; run the tests as root (as CI does)"
for c in munged slurmctld slurmd sbatch scancel scontrol squeue sinfo python3; do
  command -v "$c" >/dev/null ||
    skip "$c is not installed (Debian packages slurmctld slurmd slurm-client munge python3)"
done

tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=()
declare -A waiting
failures=0
check() { # check WHAT COMMAND...: runs the command, counts and reports a failure
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}
stop_cluster() {
  # Jobs first: their processes belong to slurmstepd, not to the daemons stopped after them.
  if [ -n "${SLURM_CONF:-}" ] && [ ${#pids[@]} -ge 3 ]; then
    scancel --user=root >/dev/null 2>&1 || true
    for _ in $(seq 50); do
      [ -z "$(squeue -h -o %i 2>/dev/null)" ] && break
      sleep 0.2
    done
  fi
  local p
  # sbatch --wait still waiting for a job (after a failed check) waits no more.
  for p in "${waiting[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    p=${pids[i]}
    kill "$p" 2>/dev/null || continue
    for _ in $(seq 50); do
      kill -0 "$p" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
}
finish() {
  local rc=$?
  stop_cluster
  # Nothing of ours may be left running: no daemon, no job step of this cluster.
  local left
  left=$(pgrep -a -f "$tmp" || true)
  left+=$(pgrep -a slurmstepd || true)
  left+=$(pgrep -a -f '^: slurmscriptd' || true)
  if [ -n "$left" ]; then
    echo "FAILED: processes left running:"
    echo "$left"
    rc=1
  fi
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ]; then
    for f in "$tmp"/log/*; do
      echo "--- $f"
      tail -n 20 "$f"
    done
  fi
  rm -rf "$tmp"
  exit "$rc"
}
trap finish EXIT
trap 'echo "FAILED: line $LINENO: $BASH_COMMAND"' ERR

# ---- the cluster ----
mkdir -p "$tmp"/{state,spool,run,log,work}
host=$(hostname -s)
dd if=/dev/urandom of="$tmp/munge.key" bs=1024 count=1 status=none
chmod 400 "$tmp/munge.key"
munged -F -f "--socket=$tmp/run/munge.socket" "--key-file=$tmp/munge.key" \
  "--log-file=$tmp/log/munged.log" "--pid-file=$tmp/run/munged.pid" \
  "--seed-file=$tmp/run/munged.seed" >"$tmp/log/munged.out" 2>&1 &
pids+=($!)
# Two free ports of this machine.
read -r ctld_port slurmd_port < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
export SLURM_CONF=$tmp/slurm.conf
cat >"$SLURM_CONF" <<EOF
ClusterName=morvtest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$tmp/run/munge.socket
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool
SlurmctldPidFile=$tmp/run/slurmctld.pid
SlurmdPidFile=$tmp/run/slurmd.pid
SlurmctldLogFile=$tmp/log/slurmctld.log
SlurmdLogFile=$tmp/log/slurmd.log
MailProg=/bin/true
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
ReturnToService=2
KillWait=2
NodeName=$host NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=test Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
for _ in $(seq 50); do
  [ -S "$tmp/run/munge.socket" ] && break
  sleep 0.1
done
[ -S "$tmp/run/munge.socket" ] || skip "munged did not start: $(cat "$tmp/log/munged.out")"
slurmctld -D -f "$SLURM_CONF" >"$tmp/log/slurmctld.out" 2>&1 &
pids+=($!)
slurmd -D -f "$SLURM_CONF" -N "$host" >"$tmp/log/slurmd.out" 2>&1 &
pids+=($!)
up=""
for _ in $(seq 100); do
  state=$(sinfo -h -N -o %T 2>/dev/null || true)
  [ "$state" = idle ] && up=1 && break
  sleep 0.2
done
[ -n "$up" ] || skip "SLURM did not start (node state \"${state:-none}\"): $(tail -n 5 "$tmp/log/slurmctld.log" "$tmp/log/slurmd.log" 2>&1)"
echo "one-node SLURM $(sinfo -V) on $host, $(nproc) CPUs, ports $ctld_port and $slurmd_port"

# ---- the series ----
# 40 frames of 8 x 6 pixels, each its own values: a BSL file split by morv_log into
# frame_00001.kov ... frame_00040.kov. Frames 11 (the first of task 1's share), 25 (inside
# task 2's) and 40 (the last of task 3's) are not there.
series=$tmp/series
mkdir "$series"
(
  cd "$series"
  python3 -c '
import struct
with open("frames.bin", "wb") as f:
    for k in range(1, 41):
        f.write(struct.pack("<48f", *[k * 100 + p + 1 for p in range(48)]))'
  printf 'series\nslurm test\n8 6 40 0 0 0 0 0 0 0\nframes.bin\n' >series.hdr
  "$MORV_LOG" -omod n series.hdr 'frame_%%%%%.kov' 1 40 1 </dev/null >/dev/null
  rm series.hdr frames.bin frame_00011.kov frame_00025.kov frame_00040.kov
)
# A copy of the series for each job, so that the outputs of all of them carry the same names.
copy_series() {
  mkdir "$tmp/work/$1"
  cp -p "$series"/frame_*.kov "$tmp/work/$1/"
}

# The reference: the shares of four tasks, run one after another. A share that begins with a
# missing frame begins at the next one; one that ends with it, before it.
copy_series ref
(
  cd "$tmp/work/ref"
  mkdir log
  for share in "1 10" "12 20" "21 30" "31 39"; do
    read -r a b <<<"$share"
    "$MORV_LOG" -omod n -odum -1000 "frame_%%%%%.kov,$a,$b" 'log/frame_%%%%%.kov' \
      </dev/null >/dev/null
  done
)
[ "$(ls "$tmp/work/ref/log" | wc -l)" -eq 37 ] || { echo "the reference has not 37 frames"; exit 1; }

same_as_reference() { # same_as_reference DIR: every output byte for byte, no other file
  local dir=$tmp/work/$1/log
  diff <(ls -A "$dir") <(ls -A "$tmp/work/ref/log") && diff -r "$dir" "$tmp/work/ref/log"
}
in_logs() { # in_logs DIR TEXT: TEXT is in a job log of DIR
  grep -qF -- "$2" "$tmp/work/$1"/morv_log-*.txt
}
# sbatch --wait in the background: the job id in the file $1.id; wait_rc waits for its exit.
submit() {
  local name=$1
  shift
  sbatch --wait --parsable "$@" >"$tmp/$name.id" 2>"$tmp/$name.err" &
  waiting[$name]=$!
  for _ in $(seq 100); do
    [ -s "$tmp/$name.id" ] && break
    sleep 0.1
  done
  [ -s "$tmp/$name.id" ] || { echo "sbatch did not submit: $(cat "$tmp/$name.err")"; exit 1; }
}
wait_for() { # wait_for NAME: job_rc becomes the exit status of its sbatch --wait, or "no end"
  local pid=${waiting[$1]}
  for _ in $(seq 3000); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  job_rc="no end"
  kill -0 "$pid" 2>/dev/null && return
  job_rc=0
  wait "$pid" || job_rc=$?
  unset "waiting[$1]"
  [ "$job_rc" -eq 0 ] || echo "sbatch --wait for $1 ended with $job_rc: $(cat "$tmp/$1.err")"
}
job_failed() { [[ $job_rc =~ ^[1-9][0-9]*$ ]]; } # it ended, and with an error

# ---- the README's command, and the gathering job after it ----
copy_series one
cd "$tmp/work/one"
submit one --array=0-3 "$scripts/slurm-example.sh" 1 40
job=$(cut -d';' -f1 "$tmp/one.id")
gather_rc=0
GATHER=series.kov timeout 300 sbatch --wait --quiet "--dependency=afterok:$job" \
  --output=gather.txt "$scripts/slurm-example.sh" 1 40 || gather_rc=$?
wait_for one
check "the array job succeeds" [ "$job_rc" = 0 ]
check "every output is the bytes of the sequential runs" same_as_reference one
check "a task's log counts the missing first frame of its share" \
  in_logs one "frames 11 to 20: 9 to process, 1 missing, 0 up to date (missing: 11)"
check "the runs' summary lines are in the logs" \
  in_logs one "morv_log: 9 images read, 9 written, 1 missing, 0 skipped,"
check "the gathering job ran after the array" [ "$gather_rc" = 0 ]
check "it gathered 37 images and counted 3 missing" \
  grep -qF "kov_cat: 37 images into series.kov, 3 missing" gather.txt
check "image 12 of the series is frame 12" \
  bash -c "'$kov_info' -H 12 series.kov | grep -qF 'frame_%%%%%.kov,12,20 log/frame_%%%%%.kov'"

# ---- a task that fails makes the job fail ----
copy_series bad
cd "$tmp/work/bad"
echo "not a KOV file" >frame_00033.kov
submit bad --array=0-3 "$scripts/slurm-example.sh" 1 40
wait_for bad
check "a task that fails makes the job fail" job_failed
check "its log names the frame" in_logs bad "morv_log failed on frames 33 of 31 to 40"
check "every other frame was written" \
  bash -c "[ \$(ls log | wc -l) -eq 36 ] && [ ! -e log/frame_00033.kov ] && [ -e log/frame_00034.kov ]"
cp -p "$series/frame_00033.kov" .
touch frame_00033.kov
rm morv_log-*.txt
submit bad2 --array=0-3 "$scripts/slurm-example.sh" 1 40
wait_for bad2
check "after the repair the same command succeeds" [ "$job_rc" = 0 ]
check "and processes the one frame left" \
  in_logs bad "frames 31 to 40: 1 to process, 1 missing, 8 up to date (missing: 40)"
check "leaving the others as they were" \
  bash -c "[ \$(grep -h '^frames .* up to date' morv_log-*.txt | grep -c ': 0 to process') -eq 3 ]"

# ---- a job cut short, and submitted again ----
copy_series cut
cd "$tmp/work/cut"
# Held while tasks 1 and 3 (of ids 0, 1, 2, 3) are cancelled: the two others run.
submit cut --hold --array=0-3 "$scripts/slurm-example.sh" 1 40
job=$(cut -d';' -f1 "$tmp/cut.id")
scancel "${job}_1" "${job}_3"
scontrol release "$job"
# sbatch --wait counts tasks that never ran as a success: only its end is checked.
wait_for cut
check "the job cut short ends" [ "$job_rc" != "no end" ]
check "the cancelled tasks wrote nothing" \
  bash -c "[ \$(ls log | wc -l) -eq 19 ] && [ -e log/frame_00010.kov ] && [ ! -e log/frame_00012.kov ]"
# Frame 5 changed since: its output is older than its input and must be done again.
sleep 1
touch frame_00005.kov
done_before=(log/frame_000{0[1-4],0[6-9],10,2[1-4],2[6-9],30}.kov)
before=$(stat -c '%n %i %Y' "${done_before[@]}")
rm morv_log-*.txt
submit cut2 --array=1-7:2 "$scripts/slurm-example.sh" 1 40
wait_for cut2
check "submitted again (as a stepped array) the job succeeds" [ "$job_rc" = 0 ]
check "only the frames not done are done" \
  bash -c "grep -qF 'frames 1 to 10: 1 to process, 0 missing, 9 up to date' morv_log-*.txt &&
    grep -qF 'frames 21 to 30: 0 to process, 1 missing, 9 up to date' morv_log-*.txt &&
    grep -qF 'frames 11 to 20: 9 to process, 1 missing, 0 up to date' morv_log-*.txt"
check "the outputs that were done are untouched" \
  [ "$before" = "$(stat -c '%n %i %Y' "${done_before[@]}")" ]
check "frame 5 is done again" [ log/frame_00005.kov -nt frame_00005.kov ]
# Frame 5 was redone on its own: its history says so; every other file is the reference's.
check "the rest is the bytes of the sequential runs" \
  bash -c "diff -r -x frame_00005.kov log '$tmp/work/ref/log' &&
    [ \$(ls log | wc -l) -eq 37 ]"

cd "$tmp"
[ "$failures" -eq 0 ] || head -n 50 "$tmp"/work/*/morv_log-*.txt
[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
