// kov_cat run as a user runs it after a batch: one-image files of a numbered series gathered
// into one series file, and what it does with files it cannot gather.
#include <string>
#include <vector>

#include "look_support.h"

namespace {

using namespace look_test;
using program_test::stored_image;
using program_test::StoredImage;
using program_test::TempDir;
namespace fs = program_test::fs;

// Image 1 of 3 x 2 values depending on n, with its variances and a key of its own.
std::vector<Image> frame(long n)
{
    std::vector<float> values(6), variances(6);
    for (std::size_t p = 0; p < 6; ++p) {
        values[p] = float(n * 10 + long(p));
        variances[p] = float(p) / 7.0f;
    }
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"Title", "frame " + std::to_string(n)},
        {"History-1", "made for frame " + std::to_string(n)}};
    return {{1, 1, 3, 2, values, keys}, {1, -1, 3, 2, variances, {}}};
}

// Image N of the series is the image of file N, chains, header and stored bytes as they were
// (but for the keys that say where an image is in its file); a file that is not there is left
// out and counted.
TEST(KovCat, GathersOneImagePerFileInFrameOrderWithTheirBytes)
{
    TempDir t;
    for (long n : {1, 2, 4, 10})
        write_images(t.path / ("f_" + std::to_string(100 + n) + ".kov"), frame(n));
    const ToolRun r = run(KOV_CAT_BINARY, t.path, "'f_1%%.kov,1,10' all.kov");
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "kov_cat: 4 images into all.kov, 6 missing\n");
    for (long n = 1; n <= 10; ++n) {
        SCOPED_TRACE(n);
        const fs::path one = t.path / ("f_" + std::to_string(100 + n) + ".kov");
        for (long chain : {1, -1}) {
            StoredImage gathered = stored_image(t.path / "all.kov", n, chain);
            if (!fs::exists(one)) {
                EXPECT_TRUE(gathered.bytes.empty());
                continue;
            }
            StoredImage alone = stored_image(one, 1, chain);
            ASSERT_FALSE(alone.bytes.empty());
            // The image number under the chain's key, and the header's place in the file.
            const std::string where = chain == 1 ? "Image" : "Image.Error";
            EXPECT_EQ(gathered.keys[where], std::to_string(n));
            for (StoredImage* im : {&gathered, &alone}) {
                im->keys.erase(where);
                im->keys.erase("HeaderID");
            }
            EXPECT_EQ(gathered, alone);
        }
    }
}

// A file that is not one image of the series fails the gathering, and the output stays as it
// was: no series with a hole that nobody counted.
TEST(KovCat, RefusesWhatItCannotGatherAndKeepsTheOutput)
{
    struct Case {
        const char* what;
        const char* args;
        int exit;
        const char* message;
    };
    const Case cases[] = {
        {"two images in a file", "'f_%.kov,1,3' all.kov", 1, "f_2.kov holds 2 images, not one"},
        {"not a KOV file", "'f_%.kov,3,4' all.kov", 1, "cannot read f_4.kov"},
        {"no pattern", "f_1.kov all.kov", 2, "is not PATTERN,FIRST,LAST"},
        {"no last", "'f_%.kov,1' all.kov", 2, "is not PATTERN,FIRST,LAST"},
    };
    TempDir t;
    write_images(t.path / "f_1.kov", frame(1));
    std::vector<Image> two = frame(2);
    two.push_back(frame(3)[0]);
    two.back().number = 2;
    write_images(t.path / "f_2.kov", two);
    write_images(t.path / "f_3.kov", frame(3));
    std::ofstream(t.path / "f_4.kov") << "not a KOV file\n";
    std::ofstream(t.path / "all.kov") << "the series as it was\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ToolRun r = run(KOV_CAT_BINARY, t.path, c.args);
        EXPECT_EQ(r.exit, c.exit);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(program_test::slurp(t.path / "all.kov"), "the series as it was\n");
        for (const auto& e : fs::directory_iterator(t.path)) // no hidden stage left behind
            EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    }
}

} // namespace
