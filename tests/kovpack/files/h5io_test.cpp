// h5io: series found in the layouts detectors write, frames read in their own type with the
// mask and saturation applied, metadata in metres and seconds, and hostile files refused.
#include "h5io.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "h5_files.h"
#include "kovio.h"

namespace {

using h5_test::files;

// Element i of a frame buffer of the given type, as a double.
double element(const std::vector<unsigned char>& buf, long type, std::size_t i)
{
    auto get = [&](auto zero) {
        decltype(zero) v;
        std::memcpy(&v, buf.data() + i * sizeof v, sizeof v);
        return double(v);
    };
    switch (type) {
    case UnsignedShort:
        return get(std::uint16_t{});
    case UnsignedInteger:
        return get(std::uint32_t{});
    case SignedInteger:
        return get(std::int32_t{});
    case FloatValue:
        return get(float{});
    default:
        ADD_FAILURE() << "type " << type;
        return 0;
    }
}

std::map<std::string, std::string> keys_of(const H5ioSeries& s)
{
    std::map<std::string, std::string> m;
    for (const H5ioKey& k : s.Keys) m[k.Key] = k.Value;
    return m;
}

TEST(H5io, FindsTheSeriesOfEachLayoutAndReadsEveryFrame)
{
    REQUIRE_H5_FILES();
    struct Case {
        const char* file;
        long type;
        std::uint64_t frames;
        double shift; // added to the common values
        bool mask;    // master.h5's mask and saturation apply
        std::size_t pieces;
    };
    const Case cases[] = {
        {"master.h5", UnsignedInteger, 5, 0, true, 2},  // bitshuffle/LZ4 and gzip data files
        {"u16.h5", UnsignedShort, 3, 0, false, 1},      // the signal, not the other dataset
        {"f32.h5", FloatValue, 1, 0.25, false, 1},      // 2-D, NXdetector/data only
        {"int32.h5", SignedInteger, 2, -100, false, 1}, // big-endian in the file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        H5ioHandle h;
        ASSERT_EQ(h5io_open(files().path(c.file).c_str(), &h), H5ioSucceeded);
        const auto& all = h5io_series(*h);
        ASSERT_EQ(all.size(), 1u);
        const H5ioSeries& s = all[0];
        EXPECT_EQ(s.DataType, c.type);
        EXPECT_EQ(s.Frames, c.frames);
        EXPECT_EQ(s.Rows, std::uint64_t(h5_test::Rows));
        EXPECT_EQ(s.Columns, std::uint64_t(h5_test::Columns));
        EXPECT_EQ(s.Pieces.size(), c.pieces);
        EXPECT_EQ(s.FrameBytes,
                  std::size_t(h5_test::Rows * h5_test::Columns) * kov_data_sizeof(c.type));
        EXPECT_EQ(s.HasDummy, c.mask);
        // Backwards, then forwards: each read finds its piece again.
        std::vector<long> order;
        for (long f = long(c.frames); f-- > 0;) order.push_back(f);
        for (long f = 0; f < long(c.frames); ++f) order.push_back(f);
        for (const long f : order) {
            SCOPED_TRACE(f);
            std::vector<unsigned char> buf(s.FrameBytes);
            ASSERT_EQ(h5io_read_frame(*h, 0, std::uint64_t(f), buf), H5ioSucceeded);
            for (long y = 0; y < h5_test::Rows; ++y)
                for (long x = 0; x < h5_test::Columns; ++x) {
                    double want = h5_test::value(f, y, x) + c.shift;
                    if (c.mask && (h5_test::masked(y, x) || want > h5_test::Saturation))
                        want = 4294967295.0; // the dummy of uint32
                    EXPECT_EQ(element(buf, c.type, std::size_t(y * h5_test::Columns + x)), want)
                        << "row " << y << " column " << x;
                }
        }
    }
}

TEST(H5io, ReadingAheadGivesTheFramesAskedForInAnyOrder)
{
    REQUIRE_H5_FILES();
    H5ioHandle a, b;
    ASSERT_EQ(h5io_open(files().path("master.h5").c_str(), &a), H5ioSucceeded);
    ASSERT_EQ(h5io_open(files().path("u16.h5").c_str(), &b), H5ioSucceeded);
    // Strides of 1 and 2, a step back, and two files in turn: the frame read ahead is used
    // only when it is the one asked for.
    struct Read {
        bool first_file;
        long frame;
    };
    const Read reads[] = {{true, 0},  {true, 1},  {true, 3}, {false, 0}, {true, 4},
                          {false, 2}, {false, 1}, {true, 2}, {true, 0},  {false, 2}};
    for (bool prefetch : {true, false}) {
        h5io_set_prefetch(prefetch);
        for (const Read& r : reads) {
            SCOPED_TRACE(std::string(r.first_file ? "master.h5 " : "u16.h5 ") +
                         std::to_string(r.frame) + (prefetch ? " ahead" : ""));
            H5ioFile& f = r.first_file ? *a : *b;
            const H5ioSeries& s = h5io_series(f)[0];
            std::vector<unsigned char> buf(s.FrameBytes);
            ASSERT_EQ(h5io_read_frame(f, 0, std::uint64_t(r.frame), buf), H5ioSucceeded);
            // Pixel (4, 3) is neither masked nor saturated in the frames read here.
            EXPECT_EQ(element(buf, s.DataType, std::size_t(4 * h5_test::Columns + 3)),
                      h5_test::value(r.frame, 4, 3) > h5_test::Saturation && r.first_file
                          ? 4294967295.0
                          : h5_test::value(r.frame, 4, 3));
            EXPECT_EQ(element(buf, s.DataType, 0), h5_test::value(r.frame, 0, 0));
        }
    }
    h5io_set_prefetch(true);
    // A file closed while its next frame is being read waits for it.
    std::vector<unsigned char> buf(h5io_series(*a)[0].FrameBytes);
    ASSERT_EQ(h5io_read_frame(*a, 0, 0, buf), H5ioSucceeded);
    a.reset();
}

TEST(H5io, AFrameIsReadOnlyIntoABufferThatHoldsIt)
{
    REQUIRE_H5_FILES();
    H5ioHandle h;
    ASSERT_EQ(h5io_open(files().path("u16.h5").c_str(), &h), H5ioSucceeded);
    const std::size_t bytes = h5io_series(*h)[0].FrameBytes;
    std::vector<unsigned char> buf(bytes + 8, 0xAB);
    struct Case {
        const char* what;
        std::size_t series, size;
        std::uint64_t frame;
        int error;
    };
    const Case cases[] = {
        {"one byte short", 0, bytes - 1, 0, H5ioBufferTooSmall},
        {"frame past the end", 0, bytes, 3, H5ioInvalidArgument},
        {"no such series", 1, bytes, 0, H5ioInvalidArgument},
        {"the last frame", 0, bytes, 2, H5ioSucceeded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(h5io_read_frame(*h, c.series, c.frame, std::span(buf).first(c.size)), c.error);
    }
    // Nothing past the frame was written.
    for (std::size_t i = bytes; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xAB);
}

TEST(H5io, MetadataBecomesKeysInMetresAndSeconds)
{
    REQUIRE_H5_FILES();
    struct Case {
        const char* file;
        const char* key;
        const char* text; // for a text key, or nullptr
        double value;     // for a number; NAN: the key is absent
    };
    const Case cases[] = {
        {"master.h5", "PSize_1", nullptr, 75e-6},         // um
        {"master.h5", "PSize_2", nullptr, 172e-6},        // mm
        {"master.h5", "Center_1", nullptr, 1.5},          // no units: pixels
        {"master.h5", "Center_2", nullptr, 2.25},         // "pixels"
        {"master.h5", "SampleDistance", nullptr, 1.2345}, // detector_distance in mm
        {"master.h5", "ExposureTime", nullptr, 0.25},     // ms
        {"master.h5", "WaveLength", nullptr, 1e-10},      // angstrom
        {"master.h5", "Dummy", nullptr, 4294967295.0},    // the largest uint32
        {"master.h5", "DDummy", nullptr, 0.1},
        {"master.h5", "Title", "silver behenate", 0},
        {"master.h5", "Time", "2026-12-17T08:00:00", 0},
        {"u16.h5", "WaveLength", nullptr, 1e-10}, // 12.398... keV
        {"u16.h5", "Dummy", nullptr, NAN},        // neither mask nor saturation
        {"f32.h5", "ExposureTime", nullptr, NAN}, // unknown units: left out
        {"int32.h5", "Title", nullptr, NAN},
    };
    std::map<std::string, std::map<std::string, std::string>> keys;
    for (const char* f : {"master.h5", "u16.h5", "f32.h5", "int32.h5"}) {
        H5ioHandle h;
        ASSERT_EQ(h5io_open(files().path(f).c_str(), &h), H5ioSucceeded) << f;
        keys[f] = keys_of(h5io_series(*h)[0]);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.key);
        const auto& k = keys[c.file];
        const auto it = k.find(c.key);
        if (!c.text && std::isnan(c.value)) {
            EXPECT_EQ(it, k.end());
            continue;
        }
        ASSERT_NE(it, k.end());
        if (c.text)
            EXPECT_EQ(it->second, c.text);
        else
            EXPECT_NEAR(std::stod(it->second), c.value, std::fabs(c.value) * 1e-12);
    }
}

TEST(H5io, UnitsAreConvertedOrRefusedNeverGuessed)
{
    struct Case {
        H5ioQuantity q;
        const char* units; // nullptr: no units attribute
        bool ok;
        int exponent;
    };
    // Every spelling the module knows, and some it must not take.
    const Case cases[] = {
        {H5ioLength, "m", true, 0},
        {H5ioLength, "metre", true, 0},
        {H5ioLength, "meter", true, 0},
        {H5ioLength, "cm", true, -2},
        {H5ioLength, "mm", true, -3},
        {H5ioLength, "um", true, -6},
        {H5ioLength, "\xc2\xb5m", true, -6}, // micro sign
        {H5ioLength, "micron", true, -6},
        {H5ioLength, "microns", true, -6},
        {H5ioLength, "nm", true, -9},
        {H5ioLength, "angstrom", true, -10},
        {H5ioLength, "Angstrom", true, -10},
        {H5ioLength, "A", true, -10},
        {H5ioLength, "\xc3\x85", true, -10}, // A with ring
        {H5ioTime, "s", true, 0},
        {H5ioTime, "sec", true, 0},
        {H5ioTime, "second", true, 0},
        {H5ioTime, "seconds", true, 0},
        {H5ioTime, "ms", true, -3},
        {H5ioTime, "us", true, -6},
        {H5ioTime, "\xc2\xb5s", true, -6},
        {H5ioTime, "ns", true, -9},
        {H5ioEnergy, "eV", true, 0},
        {H5ioEnergy, "keV", true, 3},
        {H5ioEnergy, "MeV", true, 6},
        {H5ioPixels, nullptr, true, 0},
        {H5ioPixels, "", true, 0},
        {H5ioPixels, "pixel", true, 0},
        {H5ioPixels, "pixels", true, 0},
        {H5ioLength, nullptr, false, 0},
        {H5ioTime, "mm", false, 0},
        {H5ioPixels, "mm", false, 0},
        {H5ioEnergy, "m", false, 0},
        {H5ioLength, "furlong", false, 0},
        {H5ioLength, "MM", false, 0},
        {H5ioTime, "S", false, 0},
        {H5ioLength, "a", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.units ? c.units : "(none)");
        int e = 99;
        EXPECT_EQ(h5io_unit_exponent(c.q, c.units ? c.units : "", c.units != nullptr, &e), c.ok);
        if (c.ok) {
            EXPECT_EQ(e, c.exponent);
        }
    }
    // One rounding: a value exact in its own units becomes the one a user would type in
    // metres and seconds, to the bit.
    EXPECT_EQ(h5io_in_base_units(75, -6), 7.5e-5);
    EXPECT_EQ(h5io_in_base_units(172, -6), 1.72e-4);
    EXPECT_EQ(h5io_in_base_units(1234.5, -3), 1.2345);
    EXPECT_EQ(h5io_in_base_units(12.4, 3), 12400.0);
}

TEST(H5io, SignatureIsFoundAtUserBlockOffsets)
{
    REQUIRE_H5_FILES();
    const std::string sig = "\x89HDF\r\n\x1a\n";
    struct Case {
        const char* what;
        std::size_t at; // where the signature is written; npos: not at all
        bool hdf5;
    };
    const Case cases[] = {
        {"at 0", 0, true},      {"at 512", 512, true},  {"at 2048", 2048, true},
        {"at 100", 100, false}, {"at 513", 513, false}, {"none", std::string::npos, false},
    };
    const std::string name = files().path("probe.bin");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes(4096, '{');
        if (c.at != std::string::npos) bytes.replace(c.at, sig.size(), sig);
        std::ofstream(name, std::ios::binary) << bytes;
        EXPECT_EQ(h5io_is_hdf5(name.c_str()), c.hdf5);
    }
    EXPECT_TRUE(h5io_is_hdf5(files().path("u16.h5").c_str())); // a 512-byte user block
    EXPECT_FALSE(h5io_is_hdf5(files().path("").c_str()));      // a directory
    EXPECT_FALSE(h5io_is_hdf5(files().path("absent.h5").c_str()));
}

TEST(H5io, HostileFilesFailWithAClearMessage)
{
    REQUIRE_H5_FILES();
    std::ofstream(files().path("not.h5")) << "{ not HDF5 }";
    struct Case {
        const char* file;
        int error;
        const char* says;
    };
    const Case cases[] = {
        {"huge.h5", H5ioBadDataset, "claims 1000000 frames of 1000000 x 1000000"},
        {"broken.h5", H5ioReadFailed, "cannot open the dataset /entry/data/data_000001"},
        {"text.h5", H5ioBadDataset, "does not hold numbers"},
        {"noentry.h5", H5ioNoDetectorData, "no detector data"},
        {"not.h5", H5ioCannotOpen, "not a readable HDF5 file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        H5ioHandle h;
        testing::internal::CaptureStderr();
        EXPECT_EQ(h5io_open(files().path(c.file).c_str(), &h), c.error);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(h);
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_NE(err.find(c.file), std::string::npos) << err;
        // HDF5's own error stack is not printed.
        EXPECT_EQ(err.find("HDF5-DIAG"), std::string::npos) << err;
    }
}

// A dataset that is not images (a 1-D curve beside them) is skipped with a warning; a file of
// nothing else has no detector data.
TEST(H5io, DatasetsThatAreNotImagesAreSkipped)
{
    REQUIRE_H5_FILES();
    for (const char* file : {"curve.h5", "curveonly.h5"}) {
        SCOPED_TRACE(file);
        const bool images = std::string(file) == "curve.h5";
        H5ioHandle h;
        testing::internal::CaptureStderr();
        const int e = h5io_open(files().path(file).c_str(), &h);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("WARNING: h5io: " + files().path(file) +
                           ": the dataset /entry/azint/I has 1 dimensions, not 2 or 3: not read "
                           "as images"),
                  std::string::npos)
            << err;
        if (!images) {
            EXPECT_EQ(e, H5ioNoDetectorData);
            continue;
        }
        ASSERT_EQ(e, H5ioSucceeded) << err;
        ASSERT_EQ(h5io_series(*h).size(), 1u);
        EXPECT_EQ(h5io_series(*h)[0].Path, "/entry/data/data");
        EXPECT_EQ(h5io_series(*h)[0].Frames, 2u);
    }
}

// Chunks of bitshuffle/LZ4 are decoded by the module itself: every frame, in shapes ending in
// a short block and in elements outside any block, 1- to 8-byte types, gives the bytes HDF5's
// own filter gives, on one thread and on several.
TEST(H5io, BitshuffleChunksDecodedHereEqualHdf5sFilter)
{
    REQUIRE_H5_FILES();
    H5ioHandle h;
    ASSERT_EQ(h5io_open(files().path("bslz4.h5").c_str(), &h), H5ioSucceeded);
    const auto& all = h5io_series(*h);
    ASSERT_EQ(all.size(), 8u);
    struct Way {
        bool direct;
        unsigned threads;
        unsigned char fill; // what the buffer held before, which must all be overwritten
    };
    const Way ways[] = {{false, 1, 0x55}, {true, 1, 0xAA}, {true, 3, 0x00}};
    for (std::size_t s = 0; s < all.size(); ++s)
        for (std::uint64_t f = 0; f < all[s].Frames; ++f) {
            SCOPED_TRACE("series " + std::to_string(s) + " frame " + std::to_string(f));
            std::vector<std::vector<unsigned char>> got;
            for (const Way& w : ways) {
                h5io_set_direct(w.direct, w.threads);
                got.emplace_back(all[s].FrameBytes, w.fill);
                ASSERT_EQ(h5io_read_frame(*h, s, f, got.back()), H5ioSucceeded);
            }
            EXPECT_EQ(got[1], got[0]);
            EXPECT_EQ(got[2], got[0]);
        }
    h5io_set_direct(true, 2);
}

// A damaged chunk is an error of its frame only, whether read ahead or not.
TEST(H5io, DamagedBitshuffleChunkFailsItsFrame)
{
    REQUIRE_H5_FILES();
    for (bool prefetch : {true, false}) {
        h5io_set_prefetch(prefetch);
        H5ioHandle h;
        ASSERT_EQ(h5io_open(files().path("bslz4_damaged.h5").c_str(), &h), H5ioSucceeded);
        std::vector<unsigned char> buf(h5io_series(*h)[0].FrameBytes);
        for (std::uint64_t f : {0, 1, 2, 3, 0}) {
            SCOPED_TRACE(f);
            testing::internal::CaptureStderr();
            const int e = h5io_read_frame(*h, 0, f, buf);
            const std::string err = testing::internal::GetCapturedStderr();
            if (f == 0) {
                EXPECT_EQ(e, H5ioSucceeded) << err;
                continue;
            }
            EXPECT_EQ(e, H5ioReadFailed);
            EXPECT_NE(err.find("frame " + std::to_string(f + 1) +
                               " of /entry/data/data: its "
                               "bitshuffle/LZ4 chunk is damaged"),
                      std::string::npos)
                << err;
        }
    }
    h5io_set_prefetch(true);
}

} // namespace

namespace {

// The table of the guide: every (field, key) pair of h5io_key_table, and no other.
TEST(H5io, TheGuideShowsTheKeyTableOfTheCode)
{
    std::ifstream guide(std::string(MORV_TEST_DATA) + "/../../doc/guide.md");
    ASSERT_TRUE(guide) << "doc/guide.md";
    std::set<std::pair<std::string, std::string>> documented, coded;
    bool inside = false;
    for (std::string line; std::getline(guide, line);) {
        if (line.rfind("| NeXus field | Header key |", 0) == 0) inside = true;
        if (inside && line.rfind("|", 0) != 0) break;
        if (!inside || line.rfind("| `", 0) != 0) continue;
        // | `field`, else `field` | `Key` ... |
        const auto bar = line.find('|', 1);
        const std::string fields = line.substr(1, bar - 1), rest = line.substr(bar + 1);
        const auto k0 = rest.find('`'), k1 = rest.find('`', k0 + 1);
        if (k0 == std::string::npos || k1 == std::string::npos) continue;
        const std::string key = rest.substr(k0 + 1, k1 - k0 - 1);
        for (std::size_t a = fields.find('`'); a != std::string::npos;) {
            const std::size_t b = fields.find('`', a + 1);
            documented.emplace(fields.substr(a + 1, b - a - 1), key);
            a = fields.find('`', b + 1);
        }
    }
    for (const H5ioKeyRule& r : h5io_key_table()) coded.emplace(r.Field, r.Key);
    EXPECT_EQ(documented, coded);
}

} // namespace
