#!/usr/bin/env python3
"""Writes the HDF5 detector files the reading tests open, in the layouts detectors write.

    make_h5_files.py DIR

Frame f (from 0), row y, column x of every series holds f * 1000 + y * 10 + x (as the series'
type), so that the tests compute what they expect. Files:

  master.h5    NXentry with title, start time, an NXinstrument/NXdetector (pixel sizes in um
               and mm, beam centre in pixels, distance in mm, count time in ms, pixel mask,
               saturation value), an NXbeam wavelength in angstrom, and an NXdata group whose
               data_000001 and data_000002 are external links to data1.h5 (frames 0-2,
               uint32, bitshuffle/LZ4 chunks of one frame) and data2.h5 (frames 3-4, gzip)
  u16.h5       uint16 frames under NXdata's signal "counts", incident energy in keV, a 512-byte
               user block before the HDF5 signature
  f32.h5       one float32 frame, 2-D, in NXdetector/data only; a count time in "fortnights"
  int32.h5     two int32 frames (the values less 100) without any metadata
  huge.h5      a chunked dataset claiming 10^6 x 10^6 x 10^6 uint32 with nothing written
  broken.h5    NXdata whose data_000001 links to a file that does not exist
  text.h5      NXdata whose signal is a dataset of strings
  noentry.h5   an HDF5 file without an NXentry
  curve.h5     an NXdata "azint" with a 1-D curve as its signal beside the NXdata "data"
               with two uint16 frames
  curveonly.h5 the 1-D curve only
  bslz4.h5     one NXentry per series of bitshuffle/LZ4 chunks of one frame, in shapes that end
               in a short block and in elements outside any block, 1- to 8-byte types, random
               bit patterns (values not as above)
  bslz4_damaged.h5  four uint32 frames of bitshuffle/LZ4; the chunks of frames 1-3 damaged
               (wrong frame size, a block running past the end, a block that is not LZ4)
"""
import sys
from pathlib import Path

import h5py
import hdf5plugin
import numpy as np

ROWS, COLS = 5, 4


def frames(first, count, dtype):
    f = np.arange(first, first + count).reshape(-1, 1, 1) * 1000
    y = np.arange(ROWS).reshape(1, -1, 1) * 10
    x = np.arange(COLS).reshape(1, 1, -1)
    return (f + y + x).astype(dtype)


def group(parent, name, nx_class):
    g = parent.create_group(name)
    g.attrs["NX_class"] = nx_class
    return g


def field(parent, name, value, units=None):
    d = parent.create_dataset(name, data=value)
    if units is not None:
        d.attrs["units"] = units
    return d


def master(out):
    with h5py.File(out / "data1.h5", "w") as f:
        data = group(group(f, "entry", "NXentry"), "data", "NXdata")
        data.create_dataset("data", data=frames(0, 3, "<u4"), chunks=(1, ROWS, COLS),
                            **hdf5plugin.Bitshuffle(nelems=0, cname="lz4"))
    with h5py.File(out / "data2.h5", "w") as f:
        data = group(group(f, "entry", "NXentry"), "data", "NXdata")
        data.create_dataset("data", data=frames(3, 2, ">u4"), chunks=(1, ROWS, COLS),
                            compression="gzip")
    with h5py.File(out / "master.h5", "w") as f:
        entry = group(f, "entry", "NXentry")
        field(entry, "title", "silver behenate")
        field(entry, "start_time", "2026-12-17T08:00:00")
        det = group(group(entry, "instrument", "NXinstrument"), "detector", "NXdetector")
        field(det, "x_pixel_size", 75.0, "um")
        field(det, "y_pixel_size", 0.172, "mm")
        field(det, "beam_center_x", 1.5)
        field(det, "beam_center_y", 2.25, "pixels")
        field(det, "detector_distance", 1234.5, "mm")
        field(det, "count_time", 250.0, "ms")
        field(det, "saturation_value", np.uint32(4031))  # frame 4 holds 4031 unmasked
        mask = np.zeros((ROWS, COLS), "<u4")
        mask[0, 1] = 1
        mask[2, 3] = 8        # a bad pixel at the end of a row and
        mask[3, 0] = 1 << 30  # the first of the next: one run, and a flag above 255
        field(det, "pixel_mask", mask)
        beam = group(entry["instrument"], "beam", "NXbeam")
        field(beam, "incident_wavelength", 1.0, "angstrom")
        data = group(entry, "data", "NXdata")
        data["data_000001"] = h5py.ExternalLink("data1.h5", "/entry/data/data")
        data["data_000002"] = h5py.ExternalLink("data2.h5", "/entry/data/data")


def singles(out):
    with h5py.File(out / "u16.h5", "w", userblock_size=512) as f:
        entry = group(f, "entry", "NXentry")
        field(group(group(entry, "instrument", "NXinstrument"), "beam", "NXbeam"),
              "incident_energy", 12.398419843320026, "keV")
        data = group(entry, "data", "NXdata")
        data.attrs["signal"] = "counts"
        data.create_dataset("counts", data=frames(0, 3, "<u2"), chunks=(1, ROWS, COLS),
                            compression="gzip")
        data.create_dataset("other", data=frames(0, 1, "<u2"))  # not the signal
    with h5py.File(out / "f32.h5", "w") as f:
        entry = group(f, "entry", "NXentry")
        det = group(group(entry, "instrument", "NXinstrument"), "detector", "NXdetector")
        det.create_dataset("data", data=frames(0, 1, "<f4")[0] + np.float32(0.25))
        field(det, "count_time", 1.0, "fortnights")
    with h5py.File(out / "int32.h5", "w") as f:
        data = group(group(f, "entry", "NXentry"), "data", "NXdata")
        data.create_dataset("data", data=frames(0, 2, ">i4") - 100)


def curves(out):
    for name, with_images in (("curve.h5", True), ("curveonly.h5", False)):
        with h5py.File(out / name, "w") as f:
            entry = group(f, "entry", "NXentry")
            azint = group(entry, "azint", "NXdata")
            azint.attrs["signal"] = "I"
            azint.create_dataset("I", data=np.linspace(1, 2, 100))
            if with_images:
                group(entry, "data", "NXdata").create_dataset("data", data=frames(0, 2, "<u2"))


def hostile(out):
    with h5py.File(out / "huge.h5", "w") as f:
        data = group(group(f, "entry", "NXentry"), "data", "NXdata")
        data.create_dataset("data", shape=(10**6, 10**6, 10**6), dtype="<u4",
                            chunks=(1, 64, 64))
    with h5py.File(out / "broken.h5", "w") as f:
        data = group(group(f, "entry", "NXentry"), "data", "NXdata")
        data["data_000001"] = h5py.ExternalLink("missing.h5", "/entry/data/data")
    with h5py.File(out / "text.h5", "w") as f:
        data = group(group(f, "entry", "NXentry"), "data", "NXdata")
        data.attrs["signal"] = "data"
        data.create_dataset("data", data=np.array([b"a", b"b"]))
    with h5py.File(out / "noentry.h5", "w") as f:
        f.create_dataset("data", data=frames(0, 2, "<u2"))


BSLZ4_SERIES = [  # type, frames, rows, columns, elements per block (0: the filter's choice)
    ("<u1", 2, 7, 9, 0),
    ("<i2", 3, 33, 65, 0),
    ("<u4", 2, 50, 83, 0),
    ("<f8", 2, 3, 5, 0),
    ("<u4", 2, 40, 40, 256),
    ("<f4", 1, 31, 31, 64),
    ("<u2", 2, 128, 129, 64),  # 258 blocks: shared among threads
    ("<u4", 2, 33, 8, 64),  # 4 whole blocks, then a block of exactly 8 elements
]


def bslz4(out):
    rng = np.random.default_rng(7)
    with h5py.File(out / "bslz4.h5", "w") as f:
        for i, (dtype, n, rows, cols, nelems) in enumerate(BSLZ4_SERIES):
            raw = rng.integers(0, 256, n * rows * cols * np.dtype(dtype).itemsize, np.uint8)
            values = raw.view(dtype).reshape(n, rows, cols)
            if values.dtype.kind == "f":  # no NaN: every bit pattern of a number
                values = np.where(np.isnan(values), 0, values).astype(dtype)
            data = group(group(f, "entry%d" % i, "NXentry"), "data", "NXdata")
            data.create_dataset("data", data=values, chunks=(1, rows, cols),
                                **hdf5plugin.Bitshuffle(nelems=nelems, cname="lz4"))
    with h5py.File(out / "bslz4_damaged.h5", "w") as f:
        data = group(group(f, "entry", "NXentry"), "data", "NXdata")
        ds = data.create_dataset("data", data=rng.integers(0, 50, (4, 40, 40), "<u4"),
                                 chunks=(1, 40, 40),
                                 **hdf5plugin.Bitshuffle(nelems=256, cname="lz4"))
        _, good = ds.id.read_direct_chunk((0, 0, 0))
        wrong_size = (40 * 40 * 4 + 4).to_bytes(8, "big") + good[8:]
        past_end = good[:12] + (1 << 20).to_bytes(4, "big") + good[16:]
        first = int.from_bytes(good[12:16], "big")
        not_lz4 = good[:16] + bytes([0xF0]) * first + good[16 + first:]
        for frame, chunk in ((1, wrong_size), (2, past_end), (3, not_lz4)):
            ds.id.write_direct_chunk((frame, 0, 0), chunk)


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    master(out)
    singles(out)
    hostile(out)
    curves(out)
    bslz4(out)


if __name__ == "__main__":
    main()
