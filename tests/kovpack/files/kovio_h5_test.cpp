// An HDF5 detector file through the file library: a read-only stream whose frames are the
// images of chain 1, read and converted by the ordinary reading path, never written.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "h5_files.h"
#include "kovio.h"
#include "kovio_scratch.h"

namespace {

using h5_test::files;

struct Status {
    int err = -1, status = -1;
};

std::string bytes_of(const std::string& name)
{
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(KovioH5, FramesAreImagesOfAReadOnlyStream)
{
    REQUIRE_H5_FILES();
    kovio_test::Scratch scratch("kovio_h5");
    const std::string name = files().path("master.h5");
    for (const char* mode : {"read", "old"}) {
        SCOPED_TRACE(mode);
        Status s;
        const int stream = kov_open_data_file(name.c_str(), mode, &s.err, &s.status);
        ASSERT_GE(stream, 0);
        ASSERT_EQ(s.err, RoutineSucceeded);
        std::vector<long> numbers;
        kov_chain_numbers(stream, 1, &numbers, &s.err, &s.status);
        EXPECT_EQ(numbers, (std::vector<long>{1, 2, 3, 4, 5}));
        // Frames 5, 1, 4: out of order and across the two data files.
        for (long image : {5L, 1L, 4L}) {
            SCOPED_TRACE(image);
            long dim_storage[3] = {2, 0, 0};
            long* dim = dim_storage;
            std::vector<float> data(std::size_t(h5_test::Rows * h5_test::Columns));
            void* p = data.data();
            std::size_t size = data.size() * sizeof(float);
            kov_read_data(stream, image, 1, &dim, &size, &p, MFloat, &s.err, &s.status);
            ASSERT_EQ(s.status, status_success) << kov_report_data_error(s.err);
            EXPECT_EQ(dim[1], h5_test::Columns);
            EXPECT_EQ(dim[2], h5_test::Rows);
            for (long y = 0; y < h5_test::Rows; ++y)
                for (long x = 0; x < h5_test::Columns; ++x) {
                    const double v = h5_test::value(image - 1, y, x);
                    const float want =
                        h5_test::masked(y, x) || v > h5_test::Saturation ? 4294967295.0f : float(v);
                    EXPECT_EQ(data[std::size_t(y * h5_test::Columns + x)], want);
                }
        }
        // The raw frame is the dataset's own type in this machine's order.
        void* raw = nullptr;
        std::size_t raw_size = 0;
        long type = 0, order = 0;
        kov_read_data_raw(stream, 2, 1, nullptr, &raw_size, &raw, &type, nullptr, &order, nullptr,
                          &s.err, &s.status);
        ASSERT_EQ(s.status, status_success);
        EXPECT_EQ(type, UnsignedInteger);
        EXPECT_EQ(order, kov_byteorder());
        EXPECT_EQ(raw_size, std::size_t(h5_test::Rows * h5_test::Columns * 4));
        // Header keys from the metadata, in every image.
        const char* text = nullptr;
        kov_read_header_string(stream, 3, 1, "SampleDistance", &text, &s.err, &s.status);
        ASSERT_EQ(s.status, status_success);
        EXPECT_EQ(std::stod(text), 1.2345);
        kov_read_header_string(stream, 3, 1, "DataType", &text, &s.err, &s.status);
        EXPECT_STREQ(text, "UnsignedInteger");
        // Nothing is written to it.
        const float one = 1;
        const long d[3] = {2, 1, 1};
        kov_write_data(stream, 6, 1, d, &one, MFloat, &s.err, &s.status);
        EXPECT_EQ(s.status, status_error);
        EXPECT_EQ(s.err, FileIsNotWritable);
        kov_close_data_file(stream, &s.err, &s.status);
        EXPECT_EQ(s.status, status_success);
    }
}

TEST(KovioH5, WritingModesAreRefusedAndLeaveTheFileAsItWas)
{
    REQUIRE_H5_FILES();
    kovio_test::Scratch scratch("kovio_h5");
    const std::string name = files().path("u16.h5");
    const std::string before = bytes_of(name);
    for (const char* mode : {"new", "any"}) {
        SCOPED_TRACE(mode);
        Status s;
        testing::internal::CaptureStderr();
        EXPECT_EQ(kov_open_data_file(name.c_str(), mode, &s.err, &s.status), -1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(s.err, CannotOpenAsHdf5File);
        EXPECT_EQ(s.status, status_error);
        EXPECT_NE(err.find("only read"), std::string::npos) << err;
    }
    EXPECT_EQ(bytes_of(name), before);
}

TEST(KovioH5, HostileFilesGiveTheStatusAndKeepNoStream)
{
    REQUIRE_H5_FILES();
    kovio_test::Scratch scratch("kovio_h5");
    for (const char* f : {"huge.h5", "broken.h5", "text.h5", "noentry.h5"}) {
        SCOPED_TRACE(f);
        Status s;
        testing::internal::CaptureStderr();
        EXPECT_EQ(kov_open_data_file(files().path(f).c_str(), "read", &s.err, &s.status), -1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(s.err, CannotOpenAsHdf5File);
        EXPECT_EQ(s.status, status_error);
        EXPECT_NE(err.find("ERROR: h5io:"), std::string::npos) << err;
    }
    // Every failure left the table as it was: the first stream is the next one taken.
    Status s;
    EXPECT_EQ(kov_open_data_file(files().path("int32.h5").c_str(), "read", &s.err, &s.status), 0);
}

} // namespace

namespace {

// A KOV file is a KOV file whatever its later bytes hold: pixel data that happen to spell the
// HDF5 signature at an offset where HDF5 looks for it (8192, the first image's data) must not
// make it an HDF5 file, refused for writing and unreadable as KOV.
TEST(KovioH5, KovFileWithTheSignatureInItsDataStaysKov)
{
    kovio_test::Scratch scratch("kovio_h5_sig");
    const std::string name = scratch.path("sig.kov");
    const unsigned char signature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
    float px[2];
    std::memcpy(px, signature, sizeof px);
    const long dim[3] = {2, 2, 1};
    Status s;
    int out = kov_open_data_file(name.c_str(), "new", &s.err, &s.status);
    ASSERT_GE(out, 0);
    kov_write_data(out, 1, 1, dim, px, MFloat, &s.err, &s.status);
    kov_close_data_file(out, &s.err, &s.status);
    ASSERT_EQ(s.err, RoutineSucceeded);
    ASSERT_EQ(bytes_of(name).substr(8192, 8),
              std::string(reinterpret_cast<const char*>(signature), 8));
    for (const char* mode : {"read", "old", "any"}) {
        SCOPED_TRACE(mode);
        const int in = kov_open_data_file(name.c_str(), mode, &s.err, &s.status);
        ASSERT_GE(in, 0);
        EXPECT_EQ(s.err, RoutineSucceeded);
        EXPECT_EQ(kov_test_header(in, 1, 1, &s.err, &s.status), 1);
        kov_close_data_file(in, &s.err, &s.status);
        EXPECT_EQ(s.err, RoutineSucceeded);
    }
}

} // namespace

namespace {

// Reading compressed frames loads HDF5's filter plugins; whatever floating-point mode one of
// them sets when it is loaded must not stay: tiny (subnormal) numbers keep their value.
TEST(KovioH5, ReadingLeavesTheFloatingPointModeAsItWas)
{
    REQUIRE_H5_FILES();
    kovio_test::Scratch scratch("kovio_h5_fp");
    for (const char* file : {"master.h5", "u16.h5", "f32.h5"}) {
        SCOPED_TRACE(file);
        Status s;
        const int stream =
            kov_open_data_file(files().path(file).c_str(), "read", &s.err, &s.status);
        ASSERT_GE(stream, 0);
        long dim_storage[3] = {2, 0, 0};
        long* dim = dim_storage;
        std::vector<float> data(1 << 16);
        void* p = data.data();
        std::size_t size = data.size() * sizeof(float);
        kov_read_data(stream, 1, 1, &dim, &size, &p, MFloat, &s.err, &s.status);
        EXPECT_EQ(s.status, status_success) << kov_report_data_error(s.err);
        kov_close_data_file(stream, &s.err, &s.status);
        volatile float tiny = 1e-40f;
        EXPECT_NE(tiny * 1.0f, 0.0f);
    }
}

} // namespace
