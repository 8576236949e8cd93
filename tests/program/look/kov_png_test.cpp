// kov_png run as a user runs it, its pictures read back through libpng: the colour of every
// pixel for the scales and limits, dummies, the orientation of the picture, and what a failed
// run leaves behind.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "look_support.h"
#include "quicklook.h"

namespace {

using namespace look_test;
using program_test::TempDir;
namespace fs = program_test::fs;

constexpr int Transparent = -1, Grey = -2;

// The RGBA colour of a viridis entry, or of a dummy pixel.
std::vector<std::uint8_t> colour(int index)
{
    if (index == Transparent) return {0, 0, 0, 0};
    if (index == Grey) return {128, 128, 128, 255};
    const auto& c = quicklook_viridis()[static_cast<std::size_t>(index)];
    return {c[0], c[1], c[2], 255};
}

TEST(KovPng, ColourMapRunsFromDarkVioletToYellow)
{
    // Entries of the published map, rounded to 8 bits.
    const auto& map = quicklook_viridis();
    EXPECT_EQ(map[0], (std::array<std::uint8_t, 3>{68, 1, 84}));
    EXPECT_EQ(map[128], (std::array<std::uint8_t, 3>{33, 145, 140}));
    EXPECT_EQ(map[255], (std::array<std::uint8_t, 3>{253, 231, 37}));
    // Lightness grows along the map: green rises all the way.
    for (std::size_t k = 1; k < map.size(); ++k) EXPECT_GE(map[k][1], map[k - 1][1]) << k;
}

TEST(KovPng, DrawsTheFirstRowAtTheBottomAndHigherValuesInLaterColours)
{
    TempDir tmp;
    // 3 x 2 pixels: row 1 holds 0 1 2, row 2 holds 3 4 5.
    write_images(tmp.path / "in.kov", {{1, 1, 3, 2, {0, 1, 2, 3, 4, 5}, {}}});
    const ToolRun r = run(KOV_PNG_BINARY, tmp.path, "--min 0 --max 5 in.kov 1 out.png");
    ASSERT_EQ(r.exit, 0) << r.err;
    const Picture pic = read_png(tmp.path / "out.png");
    ASSERT_EQ(pic.width, 3);
    ASSERT_EQ(pic.height, 2);
    // Value v is entry round(v / 5 * 255); the top row of the picture is row 2.
    const int top[3] = {153, 204, 255}, bottom[3] = {0, 51, 102};
    for (long x = 0; x < 3; ++x) {
        EXPECT_EQ(pic.at(x, 0), colour(top[x])) << x;
        EXPECT_EQ(pic.at(x, 1), colour(bottom[x])) << x;
    }
}

TEST(KovPng, MapsValuesBetweenTheLimitsOnTheScaleAsked)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> ramp(110, -1000.0f); // 0 .. 99, then ten dummies
    for (std::size_t k = 0; k < 100; ++k) ramp[k] = float(k);
    const std::vector<std::pair<std::string, std::string>> dummy{{"Dummy", "-1000"}};
    struct Case {
        const char* what;
        std::string args;
        std::vector<float> row;
        std::vector<std::pair<std::string, std::string>> keys;
        std::vector<std::pair<long, int>> expect; // pixel of the row, colour
        std::string said;                         // on standard output
    };
    const Case cases[] = {
        {"linear, chosen limits",
         "--min 0 --max 5",
         {-1, 0, 2.5f, 5, 6},
         {},
         {{0, 0}, {1, 0}, {2, 128}, {3, 255}, {4, 255}},
         "linear scale from 0 to 5"},
        {"logarithmic, chosen limits",
         "--log --min 1 --max 1000",
         {0, 1, 10, 100, 1000, -5},
         {},
         {{0, 0}, {1, 0}, {2, 85}, {3, 170}, {4, 255}, {5, 0}},
         "logarithmic scale from 1 to 1000"},
        // Nearest rank among the 100 values that are no dummies: 1 % is 1, 99 % is 98.
        {"percentiles 1 and 99 by default, dummies left out",
         "",
         ramp,
         dummy,
         {{0, 0}, {1, 0}, {33, 84}, {50, 129}, {98, 255}, {99, 255}, {105, Transparent}},
         "linear scale from 1 to 98"},
        {"percentiles chosen",
         "--percentiles 0 100",
         ramp,
         dummy,
         {{0, 0}, {33, 85}, {99, 255}},
         "linear scale from 0 to 99"},
        {"one limit chosen, the other a percentile",
         "--max 49",
         ramp,
         dummy,
         {{1, 0}, {25, 128}, {49, 255}, {80, 255}},
         "linear scale from 1 to 49"},
        {"dummies and NaN transparent",
         "--min 5 --max 7",
         {-1, 5, -1.05f, 7, nan},
         {{"Dummy", "-1"}},
         {{0, Transparent}, {1, 0}, {2, Transparent}, {3, 255}, {4, Transparent}},
         ""},
        {"dummies grey",
         "--grey --min 5 --max 7",
         {-1, 5, -1.05f, 7},
         {{"Dummy", "-1"}, {"DDummy", "0.01"}},
         {{0, Grey}, {1, 0}, {2, 0}, {3, 255}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        write_images(tmp.path / "in.kov", {{1, 1, long(c.row.size()), 1, c.row, c.keys}});
        const ToolRun r = run(KOV_PNG_BINARY, tmp.path, c.args + " in.kov 1 out.png");
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
        const Picture pic = read_png(tmp.path / "out.png");
        ASSERT_EQ(pic.width, long(c.row.size()));
        ASSERT_EQ(pic.height, 1);
        for (const auto& [x, index] : c.expect) EXPECT_EQ(pic.at(x, 0), colour(index)) << x;
    }
}

TEST(KovPng, UndoesTheRasterOrientationOfTheHeader)
{
    // The normal image is 3 x 2: row 1 holds 11 12 13, row 2 holds 21 22 23. Each case stores
    // it in another orientation, written out by hand from what the orientation means.
    struct Case {
        long orientation;
        long dim_1, dim_2; // as stored
        std::vector<float> stored;
    };
    const Case cases[] = {
        {2, 3, 2, {13, 12, 11, 23, 22, 21}}, // axis 1 reversed
        {3, 3, 2, {21, 22, 23, 11, 12, 13}}, // axis 2 reversed
        {5, 2, 3, {11, 21, 12, 22, 13, 23}}, // axes exchanged
        {6, 2, 3, {13, 23, 12, 22, 11, 21}}, // exchanged, then normal axis 1 reversed
    };
    TempDir tmp;
    write_images(tmp.path / "normal.kov", {{1, 1, 3, 2, {11, 12, 13, 21, 22, 23}, {}}});
    const std::string limits = "--min 11 --max 23 ";
    ASSERT_EQ(run(KOV_PNG_BINARY, tmp.path, limits + "normal.kov 1 normal.png").exit, 0);
    const Picture normal = read_png(tmp.path / "normal.png");
    ASSERT_EQ(normal.width, 3);
    ASSERT_EQ(normal.height, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.orientation);
        const std::string o = std::to_string(c.orientation);
        write_images(tmp.path / (o + ".kov"),
                     {{1, 1, c.dim_1, c.dim_2, c.stored, {{"RasterOrientation", o}}}});
        const ToolRun r = run(KOV_PNG_BINARY, tmp.path, limits + o + ".kov 1 " + o + ".png");
        ASSERT_EQ(r.exit, 0) << r.err;
        const Picture pic = read_png(tmp.path / (o + ".png"));
        EXPECT_EQ(pic.width, normal.width);
        EXPECT_EQ(pic.height, normal.height);
        EXPECT_EQ(pic.rgba, normal.rgba);
    }
}

TEST(KovPng, FailureSaysWhyAndLeavesTheOldPicture)
{
    TempDir tmp;
    const std::vector<float> six{1, 2, 3, 4, 5, 6};
    write_images(tmp.path / "in.kov", {{1, 1, 3, 2, six, {}}, {3, 1, 3, 2, six, {}}});
    write_images(tmp.path / "tall.kov", {{1, 1, 1, 20000, std::vector<float>(20000, 1.0f), {}}});
    write_images(tmp.path / "turned.kov", {{1, 1, 3, 2, six, {{"RasterOrientation", "9"}}}});
    {
        // A header that promises 10000 x 10000 pixels and holds none.
        int err = 0, status = 0;
        const int s = kov_open_data_file((tmp.path / "huge.kov").c_str(), "new", &err, &status);
        kov_write_header_long(s, 1, 1, "Dim_1", 10000, &err, &status);
        kov_write_header_long(s, 1, 1, "Dim_2", 10000, &err, &status);
        kov_close_data_file(s, &err, &status);
        ASSERT_EQ(status, 0);
    }
    {
        int err = 0, status = 0;
        const int s = kov_open_data_file((tmp.path / "cube.kov").c_str(), "new", &err, &status);
        const long dim[4] = {3, 2, 2, 2};
        const std::vector<float> eight(8, 1.0f);
        kov_write_data(s, 1, 1, dim, eight.data(), MFloat, &err, &status);
        kov_close_data_file(s, &err, &status);
        ASSERT_EQ(status, 0);
    }
    std::ofstream(tmp.path / "junk.kov") << "{\r\nDim_1 = 3 ;\r\nno end\r\n";
    std::ofstream(tmp.path / "old.png") << "old picture";

    struct Case {
        const char* what;
        std::string args;
        int exit;
        std::string said; // on standard error
    };
    const Case cases[] = {
        {"missing file", "none.kov 1 old.png", 1, "CouldNotOpenFile"},
        {"file that is no image file", "junk.kov 1 old.png", 1, "cannot read junk.kov"},
        {"missing image", "in.kov 2 old.png", 1, "image 2 (chain 1) of in.kov does not exist"},
        {"missing variances", "-c -1 in.kov 1 old.png", 1, "does not exist"},
        {"side too long", "tall.kov 1 old.png", 1, "is 1 x 20000 pixels, too large"},
        {"too many pixels", "huge.kov 1 old.png", 1, "is 10000 x 10000 pixels, too large"},
        {"three dimensions", "cube.kov 1 old.png", 1, "has 3 dimensions, not 2"},
        {"orientation of three axes", "turned.kov 1 old.png", 1, "RasterOrientation 9"},
        // Wrong arguments, whatever the file: 2, as the help says.
        {"limits the wrong way round", "--min 5 --max 2 in.kov 1 old.png", 2,
         "--min must be below --max"},
        {"no logarithm of the limit", "--log --min 0 in.kov 1 old.png", 2, "above 0"},
        {"percentiles the wrong way round", "--percentiles 99 1 in.kov 1 old.png", 2,
         "percentiles"},
        {"picture not named .png", "in.kov 1 old.jpg", 2, "must end in .png: old.jpg"},
        {"image number that is no number", "in.kov one old.png", 2, "IMAGE must be"},
        {"a word missing", "in.kov 1", 2, "FILE, IMAGE and OUT.png"},
        {"unknown option", "--colour in.kov 1 old.png", 2, "unknown option --colour"},
        {"limit that is no number", "--min low in.kov 1 old.png", 2, "--min needs a number"},
        {"picture into a missing directory", "in.kov 1 nodir/out.png", 1,
         "cannot create a file in nodir"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ToolRun r = run(KOV_PNG_BINARY, tmp.path, c.args);
        EXPECT_EQ(r.exit, c.exit);
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(program_test::slurp(tmp.path / "old.png"), "old picture");
    }
    // Nothing was left beside the files made here.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.path))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"cube.kov", "huge.kov", "in.kov", "junk.kov", "old.png",
                                        "stderr.txt", "stdout.txt", "tall.kov", "turned.kov"}));
}

// A write that fails or a run killed at any step of writing the picture leaves the old picture
// or the whole new one, never a part; a failed run also leaves no temporary file.
TEST(KovPng, FaultAtAnyWriteLeavesOldOrNewPicture)
{
    TempDir ref;
    std::vector<float> data(64 * 48);
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = float(k % 97);
    write_images(ref.path / "in.kov", {{1, 1, 64, 48, data, {}}});
    const std::string shim = std::string("LD_PRELOAD=") + MORV_FAULT_SHIM;
    const std::string count = (ref.path / "count.txt").string();
    const ToolRun counted =
        run(KOV_PNG_BINARY, ref.path, "in.kov 1 out.png", shim + " MORV_FAULT_COUNT=" + count);
    // A sanitizer runtime refuses to start behind a preloaded library.
    if (!fs::exists(count)) GTEST_SKIP() << "the fault shim cannot be preloaded in this build";
    ASSERT_EQ(counted.exit, 0) << counted.err;
    const std::string fresh = program_test::slurp(ref.path / "out.png");
    const long calls = std::atol(program_test::slurp(count).c_str());
    ASSERT_GT(calls, 2);
    long failed = 0;
    for (const char* kind : {"fail", "kill"})
        for (long at = 1; at <= calls; ++at) {
            SCOPED_TRACE(std::string(kind) + " at " + std::to_string(at));
            TempDir t;
            fs::copy_file(ref.path / "in.kov", t.path / "in.kov");
            std::ofstream(t.path / "out.png") << "old picture";
            const ToolRun r =
                run(KOV_PNG_BINARY, t.path, "in.kov 1 out.png",
                    shim + " MORV_FAULT_KIND=" + kind + " MORV_FAULT_AT=" + std::to_string(at));
            const std::string now = program_test::slurp(t.path / "out.png");
            EXPECT_TRUE(now == "old picture" || (now == fresh && (r.killed || r.exit == 0)));
            if (std::string(kind) == "fail" && r.exit != 0) {
                ++failed;
                EXPECT_EQ(r.exit, 1);
                EXPECT_EQ(now, "old picture");
                EXPECT_NE(r.err.find("cannot write out.png"), std::string::npos) << r.err;
                long files = 0;
                for (const auto& e : fs::directory_iterator(t.path)) (void)e, ++files;
                EXPECT_EQ(files, 4); // in.kov, out.png, stdout.txt, stderr.txt
            }
        }
    // Only a failure after the rename (the directory's fsync) may be passed over.
    EXPECT_GE(failed, calls - 1);
}

} // namespace
