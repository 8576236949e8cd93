#!/usr/bin/env bash
# morv_log on an HDF5 series against the same frames in an uncompressed KOV file: the time
# ratio (hyperfine, where installed) and the peak memory for a short and a long series
# (/usr/bin/time -v), which should not grow with the number of frames.
#   bench/program/h5_input_bench.sh BUILD_DIR [FRAMES [SIZE]]
# BUILD_DIR holds morv_log and the Python module; FRAMES (100) frames of SIZE x SIZE (2048)
# uint32 counts, in bitshuffle/LZ4 chunks of one frame in a data file linked from a master
# file, as detectors write them. Needs python3-h5py, python3-hdf5plugin and about
# FRAMES x SIZE^2 x 12 bytes in TMPDIR.
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [FRAMES [SIZE]]}" && pwd)
frames=${2:-100}
size=${3:-2048}
morv_log="$build/src/morv_log"
pymod=$(dirname "$(find "$build/python" -name 'kovpack*.so' | head -n 1)")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

# The same frames into both files: Poisson counts around 20, a few hot pixels.
PYTHONPATH="$pymod" /usr/bin/python3 - "$frames" "$size" <<'EOF'
import sys
import h5py, hdf5plugin, numpy as np
import kovpack

frames, size = int(sys.argv[1]), int(sys.argv[2])
rng = np.random.default_rng(1)
with h5py.File("data.h5", "w") as d, kovpack.open("twin.kov", "w") as k:
    e = d.create_group("entry")
    e.attrs["NX_class"] = "NXentry"
    g = e.create_group("data")
    g.attrs["NX_class"] = "NXdata"
    ds = g.create_dataset("data", shape=(frames, size, size), dtype="<u4",
                          chunks=(1, size, size), **hdf5plugin.Bitshuffle(cname="lz4"))
    for f in range(frames):
        frame = rng.poisson(20, (size, size)).astype("<u4")
        frame[::97, ::89] = 60000
        ds[f] = frame
        k.write(f + 1, frame)
with h5py.File("master.h5", "w") as m:
    e = m.create_group("entry")
    e.attrs["NX_class"] = "NXentry"
    g = e.create_group("data")
    g.attrs["NX_class"] = "NXdata"
    g["data_000001"] = h5py.ExternalLink("data.h5", "/entry/data/data")
EOF
ls -l data.h5 twin.kov

args="-omod n -odum -1000"
short=$(( frames < 10 ? frames : 10 ))
if command -v hyperfine >/dev/null; then
    hyperfine --warmup 1 --runs 3 \
        -n hdf5 "$morv_log $args master.h5 out_h5.kov 1 $frames 1 < /dev/null" \
        -n kov "$morv_log $args twin.kov out_kov.kov 1 $frames 1 < /dev/null"
    # The input side alone: the output goes to the dummy file /dev/null.
    hyperfine --warmup 1 --runs 3 \
        -n "hdf5, no output" "$morv_log $args master.h5 /dev/null 1 $frames 1 < /dev/null" \
        -n "kov, no output" "$morv_log $args twin.kov /dev/null 1 $frames 1 < /dev/null"
else
    echo "hyperfine not installed (apt-get install -y hyperfine): one timed run each"
    for input in master.h5 twin.kov; do
        /usr/bin/time -f "$input: %e s" "$morv_log" $args "$input" out.kov 1 "$frames" 1 \
            < /dev/null > /dev/null
    done
fi
for run in "master.h5 $frames" "master.h5 $short" "twin.kov $frames" "twin.kov $short"; do
    set -- $run
    rss=$(/usr/bin/time -v "$morv_log" $args "$1" out.kov 1 "$2" 1 < /dev/null 2>&1 >/dev/null |
        awk -F': ' '/Maximum resident set size/ {print $2}')
    echo "peak RSS $1, $2 frames: $rss kB"
done
