"""The Python module as a notebook uses it: numpy arrays in and out of KOV files, the program
on files written from Python, every stored type and byte order, and hostile files."""

import concurrent.futures
import os
import subprocess

import numpy as np
import pytest

import kovpack

MORV_LOG = os.environ.get("MORV_LOG_BINARY")
needs_program = pytest.mark.skipif(
    not MORV_LOG or not os.path.exists(MORV_LOG), reason="MORV_LOG_BINARY (morv_log) not given"
)

NATIVE = "LowByteFirst" if np.little_endian else "HighByteFirst"


def run_log(src, dst, first, last):
    """morv_log on src into dst, answering nothing: every argument is on the command line."""
    done = subprocess.run(
        [MORV_LOG, "-omod", "n", "-odum", "-1000", src, dst, str(first), str(last), "1"],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300,
    )
    assert done.returncode == 0, done.stdout + done.stderr


# The program's log10 is correctly rounded; the reference below rounds a double result, which
# can differ from that by 1 ulp where the double lies within its own error of a midpoint.
LOG10_ULP = 1


def assert_log10(out, inp):
    """log10 of every pixel: np.log10 in double precision rounded to float is the correctly
    rounded value (numpy's float32 log10 is itself up to 2 ulp off it, no reference)."""
    assert out.dtype == np.float32 and out.shape == inp.shape
    expected = np.log10(inp.astype(np.float64)).astype(np.float32)
    np.testing.assert_array_max_ulp(out, expected, maxulp=LOG10_ULP)


@needs_program
def test_program_takes_the_logarithm_of_100_frames_written_from_numpy(tmp_path):
    rng = np.random.default_rng(14)
    # Rows x columns: 48 rows of 64 pixels, values over eight decades.
    frames = (10.0 ** rng.uniform(-3, 5, size=(100, 48, 64))).astype(np.float32)
    src, dst = tmp_path / "in.kov", tmp_path / "out.kov"
    with kovpack.open(src, "w") as f:
        for i, frame in enumerate(frames, start=1):
            f.write(i, frame, header={"Title": f"frame {i}", "ExposureTime": 0.5})
    run_log(src, dst, 1, 100)
    with kovpack.open(dst) as f:
        assert f.images() == [(i, 1) for i in range(1, 101)]
        for i, frame in enumerate(frames, start=1):
            assert_log10(f.read(i), frame)
        h = f.header(100)
    assert (h["Dim_1"], h["Dim_2"], h["Title"]) == ("64", "48", "frame 100")


@needs_program
def test_program_reads_every_way_of_storing_written_from_numpy(tmp_path):
    # Unsigned 16-bit, big-endian, gzip, in a binary file beside the header: all that the reader
    # must undo before the pixel rule sees a value. Odd sizes show a swapped axis; runs of equal
    # values let gzip shrink the frames.
    frames = (np.arange(3 * 31 * 47).reshape(3, 31, 47) // 20 % 50 + 1).astype(np.uint16)
    src, dst = tmp_path / "in.kov", tmp_path / "out.kov"
    with kovpack.open(src, "w") as f:
        for i, frame in enumerate(frames, start=1):
            f.write(i, frame, byteorder="HighByteFirst", compression="gzip",
                    binary_file="in.bin")
    run_log(src, dst, 1, 3)
    with kovpack.open(dst) as f:
        for i, frame in enumerate(frames, start=1):
            assert_log10(f.read(i), frame.astype(np.float32))


TYPES = [np.uint8, np.int8, np.uint16, np.int16, np.uint32, np.int32, np.uint64, np.int64,
         np.float32, np.float64]
NAMES = ["UnsignedByte", "SignedByte", "UnsignedShort", "SignedShort", "UnsignedInteger",
         "SignedInteger", "Unsigned64", "Signed64", "FloatValue", "DoubleValue"]


def sample(t, shape=(6, 10)):
    """The extremes of a type, a few ordinary values, and enough repetition for gzip."""
    info = np.iinfo(t) if np.issubdtype(t, np.integer) else np.finfo(t)
    edge = [info.min, info.max, 0, 1, info.max // 3 if np.issubdtype(t, np.integer) else info.tiny]
    a = np.resize(np.array(edge + [2, 3, 2, 3, 2], dtype=t), shape[0] * shape[1])
    return a.reshape(shape)


@pytest.mark.parametrize("where", ["inside", "binary file"])
@pytest.mark.parametrize("compression", [None, "gzip"])
@pytest.mark.parametrize("order", ["LowByteFirst", "HighByteFirst"])
def test_every_data_type_and_byte_order_round_trips(tmp_path, order, compression, where):
    path = tmp_path / "types.kov"
    binary = None if where == "inside" else "types.bin"
    with kovpack.open(path, "w") as f:
        for num, t in enumerate(TYPES, start=1):
            f.write(num, sample(t), byteorder=order, compression=compression, binary_file=binary)
    with kovpack.open(path) as f:
        assert f.images() == [(num, 1) for num in range(1, len(TYPES) + 1)]
        for num, (t, name) in enumerate(zip(TYPES, NAMES), start=1):
            a = sample(t)
            raw = f.read(num, raw=True)
            assert raw.dtype == np.dtype(t).newbyteorder("<" if order == "LowByteFirst" else ">")
            np.testing.assert_array_equal(raw, a)
            # The library's conversion to float is C's, which numpy's astype is as well (the
            # largest double becomes inf).
            with np.errstate(over="ignore"):
                np.testing.assert_array_equal(f.read(num), a.astype(np.float32))
            np.testing.assert_array_equal(f.read(num, dtype=np.float64), a.astype(np.float64))
            h = f.header(num)
            assert (h["DataType"], h["ByteOrder"]) == (name, order)
            assert h["Compression"] == ("GzipCompression" if compression else "None")


def test_arrays_keep_their_shape_header_and_variance(tmp_path):
    path = tmp_path / "a.kov"
    img = np.arange(12, dtype=np.float32).reshape(3, 4)
    var = img / 10
    cube = np.arange(24, dtype=np.int16).reshape(2, 3, 4)
    header = {"Title": "a;b {c} \\ d", "Center_1": 1.5, "Odd": "caf\udce9"}
    with kovpack.open(path, "w") as f:
        f.write(1, img, header=header)
        f.write(1, var, chain=-1)
        f.write(2, cube)
        f.write(3, img.T)  # not contiguous: stored as the 4 x 3 array it shows
    with kovpack.open(path) as f:
        assert f.images() == [(1, 1), (2, 1), (3, 1), (1, -1)]
        np.testing.assert_array_equal(f.read(1), img)
        np.testing.assert_array_equal(f.variance(1), var)
        assert f.variance(2) is None
        np.testing.assert_array_equal(f.read(2, raw=True), cube)
        np.testing.assert_array_equal(f.read(3), img.T)
        h = f.header(1)
        assert (h["Dim_1"], h["Dim_2"]) == ("4", "3")
        assert (h["Title"], h["Center_1"], h["Odd"]) == ("a;b {c} \\ d", "1.5", "caf\udce9")
        assert f.header(2)["Dim_3"] == "2"


@pytest.mark.parametrize("binary", [None, "b.bin"])
def test_a_header_read_back_can_be_written_with_another_array(tmp_path, binary):
    # The keys that describe the array come from the new array, not from the old header.
    a, b = tmp_path / "a.kov", tmp_path / "b.kov"
    with kovpack.open(a, "w") as f:
        f.write(1, np.ones((2, 3, 4), np.uint16), header={"Title": "t"}, byteorder="big",
                compression="gzip")
    with kovpack.open(a) as f:
        h = f.header(1)
    with kovpack.open(b, "w") as f:
        f.write(7, np.full((5, 6), 2.5, np.float64), header=h, binary_file=binary)
    with kovpack.open(b) as f:
        np.testing.assert_array_equal(f.read(7, raw=True), np.full((5, 6), 2.5))
        g = f.header(7)
    assert g["Title"] == "t" and "Dim_3" not in g
    assert (g["DataType"], g["ByteOrder"], g["Compression"]) == ("DoubleValue", NATIVE, "None")


def test_rewriting_an_image_in_a_binary_file_drops_what_the_old_one_said(tmp_path):
    path = tmp_path / "r.kov"
    with kovpack.open(path, "w") as f:
        f.write(1, np.ones((2, 3, 4), np.float32))
    with kovpack.open(path, "r+") as f:
        f.write(1, np.full((3, 4), 7, np.int32), binary_file="r.bin")
    with kovpack.open(path) as f:
        np.testing.assert_array_equal(f.read(1), np.full((3, 4), 7, np.float32))
        assert "Dim_3" not in f.header(1)


def test_binary_files_start_anew_with_w_and_grow_with_a(tmp_path):
    path, binary = tmp_path / "g.kov", tmp_path / "g.bin"
    frame = np.arange(20, dtype=np.float32).reshape(4, 5)
    sizes = []
    for mode, num in [("w", 1), ("w", 1), ("a", 2)]:
        with kovpack.open(path, mode) as f:
            f.write(num, frame * num, binary_file="g.bin")
        sizes.append(binary.stat().st_size)
    assert sizes == [80, 80, 160]
    with kovpack.open(path) as f:
        np.testing.assert_array_equal(f.read(1), frame)
        np.testing.assert_array_equal(f.read(2), frame * 2)


def test_type_conversion_on_writing_and_reading_is_the_librarys(tmp_path):
    # Half up and clipped on the way in; the library cannot convert to byte types.
    path = tmp_path / "c.kov"
    values = np.array([[2.5, -2.5, 40000.7, -1e9]], np.float32)
    with kovpack.open(path, "w") as f:
        f.write(1, values, dtype=np.int16)
        with pytest.raises(kovpack.Error, match="DataConversionFailed"):
            f.write(2, values, dtype=np.uint8)
    with kovpack.open(path) as f:
        assert f.images() == [(1, 1)]
        np.testing.assert_array_equal(f.read(1, raw=True), [[3, -2, 32767, -32768]])
        np.testing.assert_array_equal(f.read(1, dtype=np.uint16), [[3, 0, 32767, 0]])
        with pytest.raises(kovpack.Error, match="DataConversionFailed"):
            f.read(1, dtype=np.int8)


def test_misuse_is_refused_before_anything_is_written(tmp_path):
    path = tmp_path / "m.kov"
    with kovpack.open(path, "w") as f:
        cases = [
            (TypeError, dict(array=np.zeros((2, 2), np.complex64))),
            (TypeError, dict(array=np.zeros((2, 2)), dtype=np.float16)),
            (ValueError, dict(array=np.zeros((2, 2)), byteorder="middle")),
            (ValueError, dict(array=np.zeros((2, 2)), compression="bzip2")),
            (ValueError, dict(array=np.zeros((2, 2)), header={"KOV_BinarySize": "0"})),
            (ValueError, dict(array=np.zeros((2, 2)), binary_file="/tmp/abs.bin")),
            (kovpack.Error, dict(array=np.zeros((2, 2)), binary_file="m.kov")),
            (kovpack.Error, dict(array=np.zeros((0, 2)))),
            # Random values do not shrink: gzip cannot store them.
            (kovpack.Error, dict(array=np.random.default_rng(1).integers(0, 256, (64, 64),
                                                                         dtype=np.uint8),
                                 compression="gzip")),
        ]
        for error, kwargs in cases:
            with pytest.raises(error):
                f.write(1, **kwargs)
        f.write(2, np.ones((2, 2)))
    with kovpack.open(path) as f:
        assert f.images() == [(2, 1)]
    with pytest.raises(ValueError, match="closed"):
        f.read(2)


def test_library_errors_carry_the_librarys_text(tmp_path):
    with pytest.raises(kovpack.Error) as e:
        kovpack.open(tmp_path / "absent.kov")
    assert str(e.value).startswith("CouldNotOpenFile: ")
    assert "No such file or directory" in str(e.value)
    assert e.value.code == 6 and e.value.file.endswith("absent.kov")
    with kovpack.open(tmp_path / "one.kov", "w") as f:
        f.write(1, np.ones((2, 2)))
    with kovpack.open(tmp_path / "one.kov") as f:
        with pytest.raises(kovpack.Error, match="^CouldNotFindHeader .*image 5, chain 1"):
            f.read(5)


def test_threads_share_the_library_one_call_at_a_time(tmp_path):
    # The library's file table, header lists and settings are process-wide: calls from several
    # threads must not interleave. Long headers and gzip keep each thread in the library a while.
    frames = np.arange(4 * 64 * 64, dtype=np.float32).reshape(4, 64, 64) // 7

    def work(k):
        keys = {f"Key{j}": f"thread {k}, key {j}" for j in range(40)}
        path = tmp_path / f"t{k}.kov"
        for _ in range(10):
            with kovpack.open(path, "w") as f:
                for i, frame in enumerate(frames, start=1):
                    f.write(i, frame + k, header=keys, compression="gzip" if k % 2 else None)
            with kovpack.open(path) as f:
                assert f.images() == [(i, 1) for i in range(1, 5)]
                for i, frame in enumerate(frames, start=1):
                    np.testing.assert_array_equal(f.read(i), frame + k)
                    h = f.header(i)
                    assert {key: h[key] for key in keys} == keys
                    assert h["Compression"] == ("GzipCompression" if k % 2 else "None")

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for done in [pool.submit(work, k) for k in range(4)]:
            done.result()


def header(*entries, boundary=None):
    text = "{\r\n" + "".join(f"{k} = {v} ;\r\n" for k, v in entries) + "\r\n}\n"
    return text.encode("latin-1")


def block(*entries, data=b"\0" * 64):
    return header(("KOV_DataBlockID", "1.Image.Psd"), ("KOV_BinarySize", len(data)),
                  *entries) + data


FLOAT_2x2 = (("DataType", "FloatValue"), ("ByteOrder", "LowByteFirst"))
HOSTILE = {
    "absurd dimensions": block(("Dim_1", 1000000000), ("Dim_2", 1000000000), *FLOAT_2x2),
    "dimensions overflowing": block(("Dim_1", 4000000000), ("Dim_2", 4000000000),
                                    ("Dim_3", 4000000000), *FLOAT_2x2),
    "negative dimension": block(("Dim_1", -4), ("Dim_2", 4), *FLOAT_2x2),
    "no dimensions": block(*FLOAT_2x2),
    "unknown data type": block(("Dim_1", 2), ("Dim_2", 2), ("DataType", "Complex")),
    "data type without numbers": block(("Dim_1", 2), ("Dim_2", 2), ("DataType", "FloatVAX32")),
    "broken gzip stream": block(("Dim_1", 8), ("Dim_2", 8), ("Compression", "Gzip"),
                                *FLOAT_2x2, data=b"\x1f\x8b" + b"garbage" * 20),
    "binary file missing": block(("KOV_BinaryFileName", "nowhere.bin"),
                                 ("KOV_BinaryFilePosition", 0), ("Dim_1", 2), ("Dim_2", 2),
                                 *FLOAT_2x2, data=b""),
    "binary file a device": block(("KOV_BinaryFileName", "../" * 40 + "dev/zero"),
                                  ("KOV_BinaryFilePosition", 0), ("Dim_1", 2), ("Dim_2", 2),
                                  *FLOAT_2x2, data=b""),
    "neither KOV nor BSL": b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 4,
    "header without an end": b"{\r\nKOV_DataBlockID = 1.Image.Psd ;\r\nDim_1 = 2 ;\r\n",
}


@pytest.mark.parametrize("raster", range(1, 9))
def test_raw_reads_keep_the_stored_values_in_the_normal_orientation(tmp_path, raster):
    # A file from another writer: 3 x 2 signed shorts stored in raster configuration n with a
    # value offset. Only the offset tells read() from read(raw=True).
    stored = np.array([1, -2, 3, -4, 5, -6], "<i2")
    path = tmp_path / "o.kov"
    path.write_bytes(block(("Dim_1", 3), ("Dim_2", 2), ("DataType", "SignedShort"),
                           ("ByteOrder", "LowByteFirst"), ("DataValueOffset", 100),
                           ("DataRasterConfiguration", raster), data=stored.tobytes()))
    with kovpack.open(path) as f:
        raw, values = f.read(1, raw=True), f.read(1)
    assert raw.dtype == np.dtype("<i2") and raw.shape == values.shape == (2, 3)
    np.testing.assert_array_equal(values, raw + 100)
    assert sorted(raw.ravel()) == sorted(stored)


@pytest.mark.parametrize("content", HOSTILE.values(), ids=HOSTILE.keys())
def test_a_hostile_file_raises_kovpack_error_and_nothing_worse(tmp_path, content):
    path = tmp_path / "h.kov"
    path.write_bytes(content)
    with pytest.raises(kovpack.Error):
        with kovpack.open(path) as f:
            f.read(1)
    with pytest.raises(kovpack.Error):
        with kovpack.open(path) as f:
            f.read(1, raw=True)


@pytest.mark.parametrize("keep", [0.25, 0.5, 0.99])
def test_a_truncated_file_raises_kovpack_error(tmp_path, keep):
    path = tmp_path / "t.kov"
    with kovpack.open(path, "w") as f:
        f.write(1, np.arange(64 * 48, dtype=np.float32).reshape(48, 64))
    data = path.read_bytes()
    path.write_bytes(data[: int(len(data) * keep)])
    with pytest.raises(kovpack.Error):
        with kovpack.open(path) as f:
            f.read(1)


def test_a_bsl_file_is_read_as_chains_of_frames(tmp_path):
    # Memory 1: two frames of 3 rows x 4 pixels; memory 2: one frame of 2 x 2.
    frames = np.arange(2 * 3 * 4, dtype=np.float32).reshape(2, 3, 4)
    small = np.array([[5, 6], [7, 8]], np.float32)
    (tmp_path / "S01000.BSL").write_text(
        "title\nsubtitle\n4 3 2 0 0 0 0 0 0 0\nS01001.BSL\n2 2 1 0 0 0 0 0 0 0\nS02001.BSL\n")
    (tmp_path / "S01001.BSL").write_bytes(frames.astype("=f4").tobytes())
    (tmp_path / "S02001.BSL").write_bytes(small.astype("=f4").tobytes())
    with kovpack.open(tmp_path / "S01000.BSL") as f:
        assert f.images() == [(1, 1), (2, 1), (1, 2)]
        np.testing.assert_array_equal(f.read(2), frames[1])
        np.testing.assert_array_equal(f.read(1, chain=2), small)
        assert f.header(1)["Title"] == "title"
        with pytest.raises(kovpack.Error):
            f.write(3, frames[0])


def test_an_hdf5_series_is_read_as_frames_and_never_written(tmp_path):
    import h5py

    # A master file whose NXdata links the frames of a data file, with a pixel mask.
    frames = np.arange(3 * 2 * 4, dtype="<u2").reshape(3, 2, 4)
    with h5py.File(tmp_path / "data.h5", "w") as f:
        f.create_dataset("frames", data=frames, chunks=(1, 2, 4), compression="gzip")
    mask = np.zeros((2, 4), np.uint8)
    mask[1, 2] = 1
    with h5py.File(tmp_path / "master.h5", "w") as f:
        entry = f.create_group("entry")
        entry.attrs["NX_class"] = "NXentry"
        det = entry.create_group("detector")
        det.attrs["NX_class"] = "NXdetector"
        det.create_dataset("pixel_mask", data=mask)
        det.create_dataset("x_pixel_size", data=0.1).attrs["units"] = "mm"
        data = entry.create_group("data")
        data.attrs["NX_class"] = "NXdata"
        data["data_000001"] = h5py.ExternalLink("data.h5", "/frames")
    before = (tmp_path / "master.h5").read_bytes()
    with kovpack.open(tmp_path / "master.h5") as f:
        assert f.images() == [(1, 1), (2, 1), (3, 1)]
        expected = frames[2].astype(np.float32)
        expected[1, 2] = 65535  # the dummy of 16-bit unsigned data
        np.testing.assert_array_equal(f.read(3), expected)
        header = f.header(3)
        assert float(header["PSize_1"]) == 1e-4
        assert float(header["Dummy"]) == 65535
        with pytest.raises(kovpack.Error):
            f.write(4, frames[0])
    for mode in ("w", "a"):
        with pytest.raises(kovpack.Error):
            kovpack.open(tmp_path / "master.h5", mode)
    assert (tmp_path / "master.h5").read_bytes() == before
    # Nor is a KOV file written under a NeXus name.
    for name in ("new.h5", "new.NXS"):
        for mode in ("w", "a"):
            with pytest.raises(ValueError, match="NeXus files"):
                kovpack.open(tmp_path / name, mode)
        assert not (tmp_path / name).exists()


def test_missing_files_and_images_raise_what_python_code_catches(tmp_path):
    assert kovpack.__version__ == "1.0.0"
    with pytest.raises(FileNotFoundError) as missing:
        kovpack.open(tmp_path / "none.kov")
    assert isinstance(missing.value, kovpack.Error) and "none.kov" in str(missing.value)
    with kovpack.open(tmp_path / "in.kov", "w") as f:
        for n in (1, 2, 5):
            f.write(n, np.full((2, 3), n, np.float32))
        f.write(2, np.ones((2, 3), np.float32), chain=-1)
    with kovpack.open(tmp_path / "in.kov") as f:
        assert len(f) == 3 and list(f) == [1, 2, 5]
        assert [float(f.read(n)[0, 0]) for n in f] == [1.0, 2.0, 5.0]
        assert f.variance(1) is None and f.variance(2).shape == (2, 3)
        for call in (lambda: f.read(3), lambda: f.variance(3), lambda: f.header(3),
                     lambda: f.read(1, chain=-1)):
            with pytest.raises(KeyError) as absent:
                call()
            assert isinstance(absent.value, kovpack.Error)


def test_masked_reads_find_every_dummy_by_the_librarys_rule(tmp_path):
    # A dummy float32 cannot hold (4294967295 reads as 4294967296.0): the library's test in
    # float32 finds it where a test in double precision against the header's text does not.
    values = np.arange(12, dtype=np.uint32).reshape(3, 4)
    values[1, 2] = values[2, 0] = 4294967295
    with kovpack.open(tmp_path / "u32.kov", "w") as f:
        f.write(1, values, header={"Dummy": "4294967295", "DDummy": "0.1"})
    with kovpack.open(tmp_path / "u32.kov") as f:
        img = f.read(1, masked=True)
        with pytest.raises(ValueError):
            f.read(1, masked=True, raw=True)
    assert isinstance(img, np.ma.MaskedArray) and img.dtype == np.float32
    assert np.array_equal(img.mask, values == 4294967295)
    assert img.count() == 10 and float(img.sum()) == float(values[values < 100].sum())


@needs_program
def test_masked_reads_of_an_output_include_the_marked_dummies(tmp_path):
    rng = np.random.default_rng(3)
    frame = rng.uniform(1, 100, size=(90, 12)).astype(np.float32)
    frame[::3, :] = -1  # many dummies under the marker's pattern in the first 8 columns
    with kovpack.open(tmp_path / "in.kov", "w") as f:
        f.write(1, frame, header={"Dummy": -1, "DDummy": 0.1})
    run_log(tmp_path / "in.kov", tmp_path / "out.kov", 1, 1)
    with kovpack.open(tmp_path / "out.kov") as f:
        plain, img = f.read(1), f.read(1, masked=True)
    # Some dummies carry the mark -999.95, which == -1000 misses; the mask has them all.
    assert (plain == np.float32(-999.95)).any()
    assert np.array_equal(img.mask, frame == -1)


def test_a_type_the_library_does_not_convert_to_is_refused_with_the_reason(tmp_path):
    with kovpack.open(tmp_path / "f.kov", "w") as f:
        f.write(1, np.arange(6, dtype=np.uint32).reshape(2, 3))
    with kovpack.open(tmp_path / "f.kov") as f:
        for dtype in (np.uint32, np.uint8, np.int8, np.uint64):
            with pytest.raises(kovpack.Error, match="^DataConversionFailed: read converts .*"
                               "raw=True gives the stored values"):
                f.read(1, dtype=dtype)
        assert f.read(1, raw=True).dtype == np.uint32
        assert f.read(1, dtype=np.int64).tolist() == [[0, 1, 2], [3, 4, 5]]
