// Whole runs of morv_log on inputs whose raster orientation is not the normal one or whose
// detector is rotated: the geometry the image loop brings into a common orientation, and
// completes, before the logarithm is taken.
#include "program_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

using program_test::TempDir;

int run(const std::string& args)
{
    const std::string cmd = std::string(MORV_LOG_BINARY) + " " + args + " < /dev/null > /dev/null";
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

using Keys = std::vector<std::pair<std::string, std::string>>;

// Image 1 of a new KOV file: dim_1 x dim_2 values with the header keys given, and the
// variances in chain -1 when there are any.
void write_input(const std::string& file, long dim_1, long dim_2, const std::vector<float>& data,
                 const std::vector<float>& var, const Keys& keys)
{
    int err = 0, status = 0;
    const int s = kov_open_data_file(file.c_str(), "new", &err, &status);
    ASSERT_EQ(status, 0) << file;
    for (const auto& [key, value] : keys) {
        kov_write_header_string(s, 1, 1, key.c_str(), value.c_str(), &err, &status);
        ASSERT_EQ(status, 0) << key;
    }
    const long dim[] = {2, dim_1, dim_2};
    kov_write_data(s, 1, 1, dim, data.data(), MFloat, &err, &status);
    ASSERT_EQ(status, 0);
    if (!var.empty()) {
        kov_write_data(s, 1, -1, dim, var.data(), MFloat, &err, &status);
        ASSERT_EQ(status, 0);
    }
    kov_close_data_file(s, &err, &status);
    ASSERT_EQ(status, 0);
}

struct Output {
    long dim_1 = 0, dim_2 = 0;
    std::vector<float> data, var;
};

std::vector<float> read_chain(int s, long chain, long* dim_1, long* dim_2)
{
    int err = 0, status = 0;
    long* dim = nullptr;
    std::size_t size = 0;
    void* data = nullptr;
    kov_read_data(s, 1, chain, &dim, &size, &data, MFloat, &err, &status);
    EXPECT_EQ(status, 0) << "chain " << chain;
    if (status != 0) return {};
    *dim_1 = dim[1];
    *dim_2 = dim[2];
    const float* p = static_cast<const float*>(data);
    return std::vector<float>(p, p + dim[1] * dim[2]);
}

Output read_output(const std::string& file)
{
    Output out;
    int err = 0, status = 0;
    const int s = kov_open_data_file(file.c_str(), "read", &err, &status);
    EXPECT_EQ(status, 0) << file;
    if (status != 0) return out;
    long d1 = 0, d2 = 0;
    out.data = read_chain(s, 1, &out.dim_1, &out.dim_2);
    out.var = read_chain(s, -1, &d1, &d2);
    EXPECT_EQ(d1, out.dim_1);
    EXPECT_EQ(d2, out.dim_2);
    kov_close_data_file(s, &err, &status);
    return out;
}

// The header value of key in image 1 as a number (units converted), or NaN when absent.
double header_value(const std::string& file, const char* key)
{
    int err = 0, status = 0;
    const int s = kov_open_data_file(file.c_str(), "read", &err, &status);
    if (status != 0) return std::nan("");
    float v = 0.0f;
    const bool found = kov_read_header_float(s, 1, 1, key, &v, &err, &status) && status == 0;
    kov_close_data_file(s, &err, &status);
    return found ? double(v) : std::nan("");
}

// A 3 x 2 input stored in orientation 7 (order -2, 1): stored axis 1 runs backwards along
// axis 2 of the normal image, stored axis 2 along its axis 1. Orientation 7 is not its own
// inverse (that is 6), so taking one for the other shows; values and variances are all
// distinct, so every misplaced pixel shows.
const long InDim1 = 3, InDim2 = 2;
const std::vector<float> InData{2, 3, 5, 7, 11, 13};
const std::vector<float> InVar{0.5f, 0.25f, 1.5f, 2, 4, 0.75f};
const float Off1 = 1, Off2 = -2, Cen1 = 0.75f, Cen2 = 5.5f;
const float BSiz1 = 2, BSiz2 = 4, PSiz1 = 1e-4f, PSiz2 = 5e-5f;
const Keys InKeys{{"RasterOrientation", "7"}, {"Dummy", "-1"},         {"Offset_1", "1"},
                  {"Offset_2", "-2"},         {"Center_1", "0.75"},    {"Center_2", "5.5"},
                  {"BSize_1", "2"},           {"BSize_2", "4"},        {"PSize_1", "1e-4"},
                  {"PSize_2", "5e-5"},        {"SampleDistance", "3"}, {"WaveLength", "1e-10"}};

// The normal image N of the input has 2 x 3 pixels: N(n1, n2) = In(2 - n2, n1). Its axis 1
// is stored axis 2 (offset, centre and sizes as they are); its axis 2 is stored axis 1
// reversed, which keeps the offset and mirrors the centre to 2 * Offset_1 + Dim_1 - Center_1.
// Orientation 1 is N itself; orientation 2 (order -1, 2) stores N with axis 1 reversed, so
// its axis 1 centre is mirrored once more, to 2 * Offset_2 + Dim_2 - Center_2.
struct Target {
    long ori;
    std::function<long(long, long)> source; // input pixel index of output pixel (s1, s2)
    float center_1, center_2;
    double raster_orientation; // NaN: key absent, as for the normal orientation
};

TEST(Orientation, CommonOrientationMovesPixelsVariancesAndGeometry)
{
    const Target targets[] = {
        {1, [](long s1, long s2) { return (2 - s2) + InDim1 * s1; }, Cen2,
         2 * Off1 + float(InDim1) - Cen1, std::nan("")},
        {2, [](long s1, long s2) { return (2 - s2) + InDim1 * (1 - s1); },
         2 * Off2 + float(InDim2) - Cen2, 2 * Off1 + float(InDim1) - Cen1, 2.0},
    };
    TempDir tmp;
    const std::string in = (tmp.path / "in.kov").string();
    ASSERT_NO_FATAL_FAILURE(write_input(in, InDim1, InDim2, InData, InVar, InKeys));
    for (const Target& t : targets) {
        SCOPED_TRACE(t.ori);
        const std::string out = (tmp.path / ("out" + std::to_string(t.ori) + ".kov")).string();
        ASSERT_EQ(
            run("-omod n +var -oori " + std::to_string(t.ori) + " " + in + " " + out + " 1 1 1"),
            0);
        const Output o = read_output(out);
        ASSERT_EQ(o.dim_1, InDim2);
        ASSERT_EQ(o.dim_2, InDim1);
        ASSERT_EQ(o.data.size(), InData.size());
        ASSERT_EQ(o.var.size(), InData.size());
        for (long s2 = 0; s2 < o.dim_2; ++s2)
            for (long s1 = 0; s1 < o.dim_1; ++s1) {
                SCOPED_TRACE(testing::Message() << "pixel " << s1 << " " << s2);
                const auto k = std::size_t(s1 + o.dim_1 * s2);
                const auto src = std::size_t(t.source(s1, s2));
                const float v = InData[src];
                // Each output pixel covers exactly one input pixel: the logarithm of its
                // value in single precision (within 4 ulp of the library's), and its
                // relative variance E / V / V.
                EXPECT_FLOAT_EQ(o.data[k], float(std::log10(double(v))));
                EXPECT_FLOAT_EQ(o.var[k], InVar[src] / v / v);
            }
        // The axes exchange their geometry; distance and wavelength stay.
        const struct {
            const char* key;
            double want;
        } keys[] = {
            {"Offset_1", Off2},
            {"Offset_2", Off1},
            {"Center_1", t.center_1},
            {"Center_2", t.center_2},
            {"BSize_1", BSiz2},
            {"BSize_2", BSiz1},
            {"PSize_1", PSiz2},
            {"PSize_2", PSiz1},
            {"SampleDistance", 3.0f},
            {"WaveLength", 1e-10f},
            {"RasterOrientation", t.raster_orientation},
        };
        for (const auto& key : keys) {
            SCOPED_TRACE(key.key);
            const double got = header_value(out, key.key);
            if (std::isnan(key.want))
                EXPECT_TRUE(std::isnan(got)) << got;
            else
                EXPECT_FLOAT_EQ(float(got), float(key.want));
        }
    }
}

// Detector rotations of 0.005 deg about the first two axes and none about the third: the
// output keeps them, and the third rotation stays 0 instead of becoming the 45 deg
// direction of the tilt axis on the way through the tilts.
TEST(Orientation, SmallDetectorRotationsKeepTheirThirdAngle)
{
    TempDir tmp;
    const std::string in = (tmp.path / "in.kov").string();
    ASSERT_NO_FATAL_FAILURE(write_input(in, InDim1, InDim2, InData, {},
                                        {{"Dummy", "-1"},
                                         {"Center_1", "1"},
                                         {"Center_2", "0.5"},
                                         {"PSize_1", "1e-4"},
                                         {"PSize_2", "1e-4"},
                                         {"SampleDistance", "2"},
                                         {"DetectorRotation_1", "0.005_deg"},
                                         {"DetectorRotation_2", "0.005_deg"}}));
    const std::string out = (tmp.path / "out.kov").string();
    ASSERT_EQ(run("-omod n " + in + " " + out + " 1 1 1"), 0);
    const double small = 0.005 * std::numbers::pi / 180.0;
    // Written in degrees with seven significant digits and read back in radians.
    EXPECT_NEAR(header_value(out, "DetectorRotation_1"), small, 1e-6 * small);
    EXPECT_NEAR(header_value(out, "DetectorRotation_2"), small, 1e-6 * small);
    EXPECT_NEAR(header_value(out, "DetectorRotation_3"), 0.0, 1e-12);
}

} // namespace
