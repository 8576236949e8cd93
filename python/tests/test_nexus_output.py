"""NeXus outputs of the program read back with h5py: the same images as the KOV output of the
same run, their variances as standard deviations, the geometry with units, the history, the
compressions, and a target that a failed or refused run leaves as it was."""

import os
import subprocess

import h5py
import hdf5plugin  # noqa: F401  (registers the bitshuffle/LZ4 filter with h5py)
import numpy as np
import pytest

import kovpack

MORV_LOG = os.environ.get("MORV_LOG_BINARY")
pytestmark = pytest.mark.skipif(
    not MORV_LOG or not os.path.exists(MORV_LOG), reason="MORV_LOG_BINARY (morv_log) not given"
)

# KOV key -> (NeXus field under /entry/instrument/detector, units, key subtracted).
DETECTOR = {
    "PSize_1": ("x_pixel_size", "m", None),
    "PSize_2": ("y_pixel_size", "m", None),
    "Center_1": ("beam_center_x", "pixel", "Offset_1"),
    "Center_2": ("beam_center_y", "pixel", "Offset_2"),
    "SampleDistance": ("distance", "m", None),
    "WaveLength": ("incident_wavelength", "m", None),
    "Dummy": ("Dummy", None, None),
    "DDummy": ("DDummy", None, None),
}


def run(cwd, *args):
    return subprocess.run([MORV_LOG, *args], cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=300)


def run_ok(cwd, *args):
    done = run(cwd, *args)
    assert done.returncode == 0, done.stdout + done.stderr
    return done


@pytest.fixture
def series(tmp_path):
    """Three 20 x 16 frames with variances; the beam centre moves from frame to frame, the rest
    of the geometry stays. Some pixels are the dummy -1."""
    rng = np.random.default_rng(15)
    frames = rng.uniform(0.5, 5000.0, size=(3, 16, 20)).astype(np.float32)
    frames[:, 4:6, 6:8] = -1.0  # a whole 2 x 2 bin
    with kovpack.open(tmp_path / "in.kov", "w") as f:
        for i, frame in enumerate(frames, start=1):
            f.write(i, frame, header={
                "Dummy": -1, "DDummy": 0.1, "Offset_1": 3, "Offset_2": 0,
                "PSize_1": 1.72e-4, "PSize_2": 1.5e-4, "Center_1": 9.5 + i, "Center_2": 8.25,
                "SampleDistance": 2.5, "WaveLength": 1.0e-10, "Title": "silica"})
            f.write(i, frame / 7, chain=-1)
    return tmp_path


def kov_series(path):
    with kovpack.open(path) as f:
        numbers = [n for n, chain in f.images() if chain == 1]
        data = np.stack([f.read(n) for n in numbers])
        var = [f.variance(n) for n in numbers]
        headers = [f.header(n) for n in numbers]
    return numbers, data, None if var[0] is None else np.stack(var), headers


@pytest.mark.parametrize("options", [[], ["+var"], ["+var", "-i1bin", "2", "2"]],
                         ids=["plain", "variance", "variance-binned"])
def test_nexus_output_holds_what_the_kov_output_holds(series, options):
    args = ["-omod", "n", "-odum", "-1", *options, "in.kov"]
    run_ok(series, *args, "out.kov", "1", "3", "1")
    run_ok(series, *args, "out.h5", "1", "3", "1")
    numbers, data, var, headers = kov_series(series / "out.kov")
    with h5py.File(series / "out.h5", "r") as f:
        assert f.attrs["default"] == "entry"
        assert f["entry"].attrs["NX_class"] == "NXentry"
        nxdata = f["entry/data"]
        assert (nxdata.attrs["NX_class"], nxdata.attrs["signal"]) == ("NXdata", "data")
        d = nxdata["data"]
        assert d.dtype == np.float32 and d.shape == data.shape
        assert d.chunks == (1,) + data.shape[1:]
        # The same bits, dummies and their marks included.
        assert np.array_equal(d[()].view(np.uint32), data.view(np.uint32))
        assert list(nxdata["image_number"][()]) == numbers
        if "+var" in options:
            assert var is not None
        if var is None:
            assert "errors" not in nxdata
        else:
            e = nxdata["errors"][()]
            valid = var >= 0
            assert valid.any() and (~valid).any()
            np.testing.assert_allclose(e[valid] ** 2, var[valid], rtol=1e-6)
            assert np.array_equal(e[~valid], var[~valid])

        det = f["entry/instrument/detector"]
        assert det.attrs["NX_class"] == "NXdetector"
        for key, (field, units, minus) in DETECTOR.items():
            want = np.array([float(h[key]) - (float(h[minus]) if minus else 0.0)
                             for h in headers])
            got = det[field][()]
            if np.all(want == want[0]):
                assert np.ndim(got) == 0, field
            np.testing.assert_allclose(np.broadcast_to(got, want.shape), want, rtol=1e-7,
                                       err_msg=field)
            assert det[field].attrs.get("units") == units, field
        assert np.ndim(det["beam_center_x"][()]) == 1  # it moves from frame to frame
        assert f["entry/title"][()].decode() == headers[0]["Title"]

        process = f["entry/process"]
        assert process.attrs["NX_class"] == "NXprocess"
        assert process["program"][()].decode() == "morv_log"
        assert process["version"][()].decode()
        note = process["notes"]
        assert note.attrs["NX_class"] == "NXnote"
        history = note["data"][()].decode().splitlines()
        kov_history = [headers[0][f"History-{k}"] for k in range(1, len(history) + 1)]
        assert history == [line.replace("out.kov", "out.h5") for line in kov_history]
        assert history[-1].startswith("morv_log ") and "out.h5" in history[-1]


@pytest.mark.parametrize("name, filter_id", [("gzip", 1), ("z", 1), ("bslz4", 32008)])
def test_compressed_outputs_read_back_the_same(series, name, filter_id):
    run_ok(series, "-omod", "n", "+var", "in.kov", "plain.h5", "1", "3", "1")
    run_ok(series, "-omod", "n", "+var", "-cmpr", name, "in.kov", "packed.nxs", "1", "3", "1")
    with h5py.File(series / "plain.h5", "r") as plain, \
            h5py.File(series / "packed.nxs", "r") as packed:
        for field in ("data", "errors"):
            a, b = plain["entry/data"][field], packed["entry/data"][field]
            assert a.id.get_create_plist().get_nfilters() == 0
            assert b.id.get_create_plist().get_filter(0)[0] == filter_id
            assert np.array_equal(a[()].view(np.uint32), b[()].view(np.uint32))


def leftovers(directory, name):
    return sorted(p for p in os.listdir(directory) if p.startswith("." + name))


@pytest.mark.parametrize("args, message", [
    # Fails while computing (an expression without a finite value), after the output opened.
    (["-omod", "n", "-i1wvl", "1_inf*10-1_inf*10"], None),
    # Modes that keep the images of an existing file.
    (["-omod", "a"], "-omod n replaces it"),
    (["-omod", "o"], "-omod n replaces it"),
    ([], "-omod n replaces it"),
    # No plugin for the filter where HDF5 looks.
    (["-omod", "n", "-cmpr", "bslz4"], "bitshuffle/LZ4 (filter 32008) is not available"),
], ids=["failed-run", "omod-a", "omod-o", "default-mode", "no-plugin"])
def test_an_existing_target_survives_a_failed_or_refused_run(series, args, message):
    run_ok(series, "-omod", "n", "in.kov", "out.h5", "1", "3", "1")
    before = (series / "out.h5").read_bytes()
    env_path = os.environ.pop("HDF5_PLUGIN_PATH", None)
    try:
        if "bslz4" in args:
            os.environ["HDF5_PLUGIN_PATH"] = str(series / "no-plugins-here")
        done = run(series, *args, "in.kov", "out.h5", "1", "3", "1")
    finally:
        os.environ.pop("HDF5_PLUGIN_PATH", None)
        if env_path is not None:
            os.environ["HDF5_PLUGIN_PATH"] = env_path
    assert done.returncode != 0
    if message:
        assert message in done.stderr, done.stderr
    assert (series / "out.h5").read_bytes() == before
    assert leftovers(series, "out.h5") == []


def test_bitshuffle_is_refused_for_a_kov_output(series):
    done = run(series, "-omod", "n", "-cmpr", "bslz4", "in.kov", "out.kov", "1", "3", "1")
    assert done.returncode != 0
    assert "BitshuffleLZ4 compression is for NeXus outputs (.h5, .nxs) only" in done.stderr
    assert not (series / "out.kov").exists()
