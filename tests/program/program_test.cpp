// Whole runs of the morv_log program on a small series of three 32 x 24
// frames with variances, compared with reference outputs computed
// independently (vectorised array code, float32 throughout).
#include "program_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace program_test;

const std::string Ref = std::string(MORV_TEST_DATA) + "/program/";

struct Image {
    long dim_1 = 0, dim_2 = 0;
    float dummy = 0, ddummy = 0;
    std::vector<float> data;
};

// Image `number` of `chain` (1 values, -1 variances) of a KOV file.
Image read_image(const std::string& file, long number, long chain)
{
    Image im;
    int err = 0, status = 0;
    const int s = kov_open_data_file(file.c_str(), "read", &err, &status);
    EXPECT_EQ(status, 0) << file;
    if (status != 0) return im;
    long* dim = nullptr;
    std::size_t size = 0;
    void* data = nullptr;
    kov_read_data(s, number, chain, &dim, &size, &data, MFloat, &err, &status);
    EXPECT_EQ(status, 0) << file << " image " << number << " chain " << chain;
    if (status == 0) {
        im.dim_1 = dim[1];
        im.dim_2 = dim[2];
        const float* p = static_cast<const float*>(data);
        im.data.assign(p, p + im.dim_1 * im.dim_2);
    }
    kov_read_header_float(s, number, chain, "Dummy", &im.dummy, &err, &status);
    // Without "DDummy" the default tolerance of the dummy applies.
    if (!kov_read_header_float(s, number, chain, "DDummy", &im.ddummy, &err, &status))
        im.ddummy = std::max(0.1f, std::fabs(im.dummy) * 1e-5f);
    kov_close_data_file(s, &err, &status);
    return im;
}

bool is_dummy(float v, const Image& im)
{
    return std::fabs(v - im.dummy) <= im.ddummy &&
           std::fabs(double(im.dummy)) > std::max(double(im.ddummy), 0.1);
}

// Distance in units in the last place of two finite floats of one sign.
long ulps(float a, float b)
{
    std::int32_t ia, ib;
    std::memcpy(&ia, &a, 4);
    std::memcpy(&ib, &b, 4);
    return std::labs(long(ia) - long(ib));
}

// The reference's float32 log10 is itself up to 3 ulp off the correctly
// rounded result, which is what the program gives; near log10 = 0 an
// ulp of the value is many ulp of the result, hence the absolute floor.
void expect_same(const Image& got, const Image& want, const char* what)
{
    ASSERT_EQ(got.dim_1, want.dim_1) << what;
    ASSERT_EQ(got.dim_2, want.dim_2) << what;
    for (std::size_t k = 0; k < want.data.size(); ++k) {
        const bool gd = is_dummy(got.data[k], got), wd = is_dummy(want.data[k], want);
        ASSERT_EQ(gd, wd) << what << " pixel " << k << ": " << got.data[k] << " vs "
                          << want.data[k];
        if (gd) continue;
        const float g = got.data[k], w = want.data[k];
        if (ulps(g, w) > 6) {
            EXPECT_NEAR(g, w, 2e-7 * std::max(1.0f, std::fabs(w))) << what << " pixel " << k;
        }
    }
}

int run(const std::string& args)
{
    const std::string cmd = std::string(MORV_LOG_BINARY) + " " + args + " < /dev/null > /dev/null";
    return std::system(cmd.c_str());
}

TEST(Program, LogarithmOfASeriesMatchesTheReference)
{
    TempDir tmp;
    const std::string out = (tmp.path / "out.kov").string();
    ASSERT_EQ(run("-omod n +var -odum -1 " + Ref + "series.kov " + out + " 1 3 1"), 0);
    // The output carries the command line that made it, and a further run
    // adds its own line after the history of its input.
    EXPECT_EQ(header_line(out, 2, "History-1"),
              "morv_log -omod n +var -odum -1 " + Ref + "series.kov " + out + " 1 3 1");
    const std::string again = (tmp.path / "again.kov").string();
    ASSERT_EQ(run("-omod n " + out + " " + again + " 2 2"), 0);
    EXPECT_EQ(header_line(again, 2, "History-1"), header_line(out, 2, "History-1"));
    EXPECT_EQ(header_line(again, 2, "History-2"), "morv_log -omod n " + out + " " + again + " 2 2");
    for (long n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        expect_same(read_image(out, n, 1), read_image(Ref + "numpy_log.kov", n, 1), "value");
        expect_same(read_image(out, n, -1), read_image(Ref + "numpy_log.kov", n, -1), "variance");
    }
}

TEST(Program, BinnedInputMatchesTheReference)
{
    TempDir tmp;
    const std::string out = (tmp.path / "bin.kov").string();
    ASSERT_EQ(run("-omod n +var -i1bin 2 2 -odum -1 " + Ref + "series.kov " + out + " 1 3 1"), 0);
    for (long n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        expect_same(read_image(out, n, 1), read_image(Ref + "numpy_log_bin2.kov", n, 1), "value");
    }
}

// The rows of an image are shared among threads, and the logarithm has a path
// per processor kind; the file must depend on neither: whole pixels, blocks,
// and pixels of 1.5 input pixels, with variances.
TEST(Program, ThreadCountsAndProcessorPathsGiveIdenticalFiles)
{
    TempDir tmp;
    const char* const variants[] = {"", "-i1bin 2 2", "-rsys real -opix 1.125e-4 1.125e-4"};
    const char* const settings[] = {
        "MORV_THREADS=1",          "MORV_THREADS=2",        "MORV_THREADS=3",
        "MORV_FLOG10_PATH=scalar", "MORV_FLOG10_PATH=sse2", "MORV_FLOG10_PATH=avx2",
        "MORV_FLOG10_PATH=avx512",
    };
    for (const char* v : variants) {
        SCOPED_TRACE(v);
        std::vector<std::string> files;
        for (const char* env : settings) {
            SCOPED_TRACE(env);
            // Same output name in another directory: the history holds it.
            const std::filesystem::path dir = tmp.path / ("run" + std::to_string(files.size()));
            std::filesystem::create_directories(dir);
            const std::string cmd = "cd " + dir.string() + " && " + env + " " +
                                    std::string(MORV_LOG_BINARY) + " -omod n +var " + v +
                                    " -odum -1000 " + Ref + "series.kov out.kov" +
                                    " 1 3 1 < /dev/null > /dev/null";
            ASSERT_EQ(std::system(cmd.c_str()), 0);
            std::ifstream f(dir / "out.kov", std::ios::binary);
            files.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
            ASSERT_GT(files.back().size(), 3u * 32 * 24 * 4);
            EXPECT_TRUE(files.back() == files.front());
        }
    }
}

TEST(Program, MissingInputFileFailsWithItsStatus)
{
    TempDir tmp;
    const std::string out = (tmp.path / "out.kov").string();
    const int rc = run((tmp.path / "absent.kov").string() + " " + out + " 1 1 1");
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 22); // FileNotFound
    EXPECT_FALSE(fs::exists(out));
}

TEST(Program, HeaderPromisingMoreThanTheFileHoldsFailsBeforeAllocating)
{
    // A small file whose header claims 99999 x 99999 floats (40 GB): the run must
    // fail on the missing bytes, not try to take memory for the claimed array.
    TempDir tmp;
    const std::string in = (tmp.path / "lying.kov").string();
    int err = 0, status = 0;
    const int s = kov_open_data_file(in.c_str(), "new", &err, &status);
    const long dim[] = {2, 1000, 10};
    const std::vector<float> data(1000 * 10, 5.0f);
    kov_write_data(s, 1, 1, dim, data.data(), MFloat, &err, &status);
    kov_close_data_file(s, &err, &status);
    ASSERT_EQ(status, 0);
    std::string bytes;
    {
        std::ifstream f(in, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(f), {});
    }
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"Dim_1 = 1000 ;", "Dim_1 = 99999;"},
          {"Dim_2 = 10 ;", "Dim_2=99999;"}}) {
        const auto at = bytes.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        bytes.replace(at, from.size(), to);
    }
    std::ofstream(in, std::ios::binary | std::ios::trunc) << bytes;

    const std::string out = (tmp.path / "out.kov").string();
    const int rc = run(in + " " + out + " 1 1 1");
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 100); // ExternalErrorReport: the data cannot be read
}

TEST(Program, BslSeriesIsReadAsImages)
{
    // A BSL header naming a binary file of two raw 4 x 3 float frames.
    TempDir tmp;
    std::vector<float> frames(24);
    for (std::size_t k = 0; k < frames.size(); ++k) frames[k] = float(k + 1) * 10.0f;
    std::ofstream(tmp.path / "frames.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(frames.data()), std::streamsize(frames.size() * 4));
    std::ofstream(tmp.path / "run.hdr")
        << "Run title\nsecond line\n4 3 2 0 0 0 0 0 0 0\nframes.bin\n";

    const std::string out = (tmp.path / "out.kov").string();
    const int rc = run("-omod n " + (tmp.path / "run.hdr").string() + " " + out + " 1 2 1");
    ASSERT_TRUE(WIFEXITED(rc));
    ASSERT_EQ(WEXITSTATUS(rc), 0);
    for (long f = 1; f <= 2; ++f) {
        const Image im = read_image(out, f, 1);
        ASSERT_EQ(im.dim_1, 4);
        ASSERT_EQ(im.dim_2, 3);
        // The output dummy defaults to 0, which marks no pixel: the logarithm is added (in
        // double) to the output's initial 0.
        for (std::size_t k = 0; k < 12; ++k)
            EXPECT_EQ(im.data[k], float(std::log10(double(frames[std::size_t(f - 1) * 12 + k]))))
                << f << " " << k;
    }
    EXPECT_EQ(header_line(out, 1, "Title"), "Run title");
}

} // namespace
