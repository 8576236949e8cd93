// morv_log on HDF5 detector files: the same images, to the bit, as on the same frames stored
// in KOV with the same header keys.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kovpack/files/h5_files.h"
#include "program_support.h"

namespace {

using program_test::TempDir;
using program_test::fs::path;

// Collects the err and status out-parameters of the library calls; one instance is reused across
// the calls of a function, so s.status always holds the result of the latest call.
struct Status {
    int err = 0, status = 0;
};

// The keys the library gives image `number` of `file` (those a detector file can give).
std::vector<std::pair<std::string, std::string>> metadata_keys(const std::string& file)
{
    // Only image 1 of chain 1 is read; a key is kept only when its read succeeds with a non-null
    // value, in this order.
    static const char* const names[] = {"PSize_1",        "PSize_2",    "Center_1",     "Center_2",
                                        "SampleDistance", "WaveLength", "ExposureTime", "Dummy",
                                        "DDummy",         "Title",      "Time"};
    std::vector<std::pair<std::string, std::string>> keys;
    Status s;
    const int stream = kov_open_data_file(file.c_str(), "read", &s.err, &s.status);
    // An unopenable file gives no keys, so write_twin sees no Dummy, keeps dummy 0, and its mask
    // assertion fails for a masked case.
    if (stream < 0) return keys;
    for (const char* n : names) {
        const char* v = nullptr;
        kov_read_header_string(stream, 1, 1, n, &v, &s.err, &s.status);
        if (s.status == status_success && v) keys.emplace_back(n, v);
    }
    kov_close_data_file(stream, &s.err, &s.status);
    return keys;
}

// Frame f of a series as the HDF5 reader should give it, in the series' type: the common
// values plus `shift`, masked and saturated pixels set to `dummy`.
std::vector<unsigned char> frame_bytes(long f, long type, double shift, bool mask, double dummy)
{
    // One element per pixel, stored row by row at index y * Columns + x, each
    // kov_data_sizeof(type) bytes wide.
    const std::size_t n = std::size_t(h5_test::Rows * h5_test::Columns);
    std::vector<unsigned char> out(n * kov_data_sizeof(type));
    for (long y = 0; y < h5_test::Rows; ++y)
        for (long x = 0; x < h5_test::Columns; ++x) {
            double v = h5_test::value(f, y, x) + shift;
            // The dummy replaces masked or saturated pixels before the conversion to the series'
            // type, so the dummy goes through the same cast as every other value.
            if (mask && (h5_test::masked(y, x) || v > h5_test::Saturation)) v = dummy;
            const std::size_t i = std::size_t(y * h5_test::Columns + x);
            // Casts v to the element type of t and copies it into slot i with memcpy, since the
            // unsigned char buffer gives no alignment for a direct store.
            auto put = [&](auto t) {
                decltype(t) e = static_cast<decltype(t)>(v);
                std::memcpy(out.data() + i * sizeof e, &e, sizeof e);
            };
            switch (type) {
            case UnsignedShort:
                put(std::uint16_t{});
                break;
            case UnsignedInteger:
                put(std::uint32_t{});
                break;
            case FloatValue:
                put(float{});
                break;
            // An unknown type is reported as a failure and leaves that pixel's bytes zero.
            default:
                ADD_FAILURE() << "type " << type;
            }
        }
    return out;
}

// Maps the file type to the machine type kov_write_data takes; any type other than the two
// unsigned ones becomes MFloat.
long machine_type(long type)
{
    return type == UnsignedShort     ? MUnsignedShort
           : type == UnsignedInteger ? MUnsignedInteger
                                     : MFloat;
}

// The KOV file of the same frames and keys.
void write_twin(const path& twin, const std::string& h5, long frames, long type, double shift,
                bool mask)
{
    const auto keys = metadata_keys(h5);
    double dummy = 0;
    for (const auto& [k, v] : keys)
        if (k == "Dummy") dummy = std::stod(v);
    // The case's mask flag must agree with a nonzero Dummy key, so frame_bytes masks with the very
    // value the reader reports.
    ASSERT_EQ(mask, dummy != 0);
    Status s;
    const int stream = kov_open_data_file(twin.c_str(), "new", &s.err, &s.status);
    ASSERT_GE(stream, 0);
    // The first entry is 2, then columns and rows, which images_of reads back as dim[1] x dim[2].
    const long dim[3] = {2, h5_test::Columns, h5_test::Rows};
    for (long f = 0; f < frames; ++f) {
        for (const auto& [k, v] : keys) {
            // Every frame gets the same keys; frame f is written as image f + 1, so frames 0 to 4
            // become images 1 to 5.
            kov_write_header_line(stream, f + 1, 1, k.c_str(), v.c_str(), &s.err, &s.status);
            ASSERT_EQ(s.status, status_success) << k;
        }
        const auto data = frame_bytes(f, type, shift, mask, dummy);
        kov_write_data(stream, f + 1, 1, dim, data.data(), machine_type(type), &s.err, &s.status);
        ASSERT_EQ(s.status, status_success);
    }
    kov_close_data_file(stream, &s.err, &s.status);
    ASSERT_EQ(s.status, status_success);
}

// Raw bytes of every image and variance of an output file, with its dimensions.
std::vector<std::string> images_of(const path& file)
{
    std::vector<std::string> all;
    Status s;
    const int stream = kov_open_data_file(file.c_str(), "read", &s.err, &s.status);
    if (stream < 0) return all;
    // Chain 1 holds the images and chain -1 the variances; a chain whose numbers cannot be listed
    // is skipped.
    for (long chain : {1L, -1L}) {
        std::vector<long> numbers;
        if (!kov_chain_numbers(stream, chain, &numbers, &s.err, &s.status)) continue;
        for (long n : numbers) {
            long* dim = nullptr;
            void* data = nullptr;
            std::size_t size = 0;
            long type = 0;
            kov_read_data_raw(stream, n, chain, &dim, &size, &data, &type, nullptr, nullptr,
                              nullptr, &s.err, &s.status);
            // An unreadable image leaves a marker instead of stopping, so it still counts in the
            // size and the comparison.
            if (s.status != status_success) {
                all.push_back("unreadable");
                continue;
            }
            // Chain, number, dimensions, type and raw bytes go into one string, so two equal
            // vectors mean bit-identical outputs.
            all.push_back(std::to_string(chain) + ":" + std::to_string(n) + " " +
                          std::to_string(dim[1]) + "x" + std::to_string(dim[2]) + " type " +
                          std::to_string(type) + " " +
                          std::string(static_cast<const char*>(data), size));
        }
    }
    kov_close_data_file(stream, &s.err, &s.status);
    return all;
}

TEST(Hdf5Input, MorvLogGivesTheSameImagesAsOnTheSameFramesInKov)
{
    REQUIRE_H5_FILES();
    struct Case {
        const char* file;
        long frames, type;
        double shift;
        bool mask;
    };
    const Case cases[] = {
        {"master.h5", 5, UnsignedInteger, 0, true}, // linked data files, mask, saturation
        {"u16.h5", 3, UnsignedShort, 0, false},
        {"f32.h5", 1, FloatValue, 0.25, false},
    };
    // The second set adds +var and 2 x 1 binning, which doubles the number of output images.
    const char* const options[] = {"-omod n -odum -1000", "-omod n -odum -1000 +var -i1bin 2 1"};
    for (const Case& c : cases) {
        for (const char* opts : options) {
            SCOPED_TRACE(std::string(c.file) + " " + opts);
            TempDir tmp;
            const std::string h5 = h5_test::files().path(c.file);
            write_twin(tmp.path / "twin.kov", h5, c.frames, c.type, c.shift, c.mask);
            const auto a =
                program_test::run_in(tmp.path, std::string(opts) + " '" + h5 + "' from_h5.kov", "");
            ASSERT_EQ(a.status, 0) << a.err;
            const auto b =
                program_test::run_in(tmp.path, std::string(opts) + " twin.kov from_kov.kov", "");
            ASSERT_EQ(b.status, 0) << b.err;
            const auto from_h5 = images_of(tmp.path / "from_h5.kov");
            // A '+' in the options means +var, so one variance per image: master.h5 with 5 frames
            // expects 10 entries.
            EXPECT_EQ(from_h5.size(), std::size_t(c.frames) * (std::strchr(opts, '+') ? 2 : 1));
            EXPECT_TRUE(from_h5 == images_of(tmp.path / "from_kov.kov"));
            // The headers are compared on image 1 only.
            for (const char* key : {"Dummy", "PSize_1", "WaveLength", "SampleDistance"})
                EXPECT_EQ(program_test::header_line(tmp.path / "from_h5.kov", 1, key),
                          program_test::header_line(tmp.path / "from_kov.kov", 1, key))
                    << key;
        }
    }
}

// HDF5 and the thirty libraries it pulls in are loaded only by a run that opens an HDF5 file:
// the others start without their cost.
TEST(Hdf5Input, OnlyARunOnAnHdf5FileLoadsTheHdf5Library)
{
    REQUIRE_H5_FILES();
    TempDir tmp;
    const std::string h5 = h5_test::files().path("u16.h5");
    write_twin(tmp.path / "twin.kov", h5, 3, UnsignedShort, 0, false);
    struct Case {
        std::string input;
        bool loads;
    };
    // The HDF5 path is quoted for the shell.
    const Case cases[] = {{"twin.kov", false}, {"'" + h5 + "'", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        // The dynamic loader lists every library it loads into ld.<pid>.
        const std::string cmd =
            "cd '" + tmp.path.string() + "' && rm -f ld.* && LD_DEBUG=libs LD_DEBUG_OUTPUT=ld " +
            MORV_LOG_BINARY + " -omod n " + c.input + " out.kov < /dev/null > /dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        std::string trace;
        for (const auto& e : program_test::fs::directory_iterator(tmp.path))
            if (e.path().filename().string().rfind("ld.", 0) == 0)
                trace += program_test::slurp(e.path());
        ASSERT_FALSE(trace.empty());
        // Any mention of libhdf5 in the loader trace counts as loading, and it must match the
        // case's expectation.
        EXPECT_EQ(trace.find("libhdf5") != std::string::npos, c.loads);
    }
}

} // namespace
