// Whole runs of morv_log whose output cannot be written as asked: each must fail with
// its status, say why on standard error, and leave no image that claims success.
#include "program_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace program_test;

// Dimensions of image 1, or 0 x 0 when the file or the image cannot be read.
std::pair<long, long> image_1(const std::string& file)
{
    int err = 0, status = 0;
    const int s = kov_open_data_file(file.c_str(), "read", &err, &status);
    if (status != 0) return {0, 0};
    long* dim = nullptr;
    std::size_t size = 0;
    std::pair<long, long> d{0, 0};
    if (kov_read_data_dimension(s, 1, 1, &dim, &size, &err, &status) == 1 && status == 0)
        d = {dim[1], dim[2]};
    kov_close_data_file(s, &err, &status);
    return d;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

enum class Output { Absent, NoImage, Image };

TEST(OutputChecks, UnwritableOutputFailsWithItsStatusAndNoImage)
{
    // {in} is a 4 x 3 input with Dummy -1, {inf} the same with Dummy = inf; {out} the
    // output, which does not exist before the run.
    struct Case {
        const char* args;
        int exit;
        std::vector<std::string> stderr_lines;
        Output output;
    };
    const Case cases[] = {
        // Header values that have no readable text.
        {"-i1wvl '1_inf*10-1_inf*10' {in} {out} 1 1 1",
         100,
         {"ROUTINE  : WriteImage", "WaveLength", "NonFiniteNumber",
          "Status = 100 -- ExternalErrorReport"},
         Output::NoImage},
        {"-ocen '1_inf*10' 0 {in} {out} 1 1 1",
         100,
         {"Center_1", "NonFiniteNumber"},
         Output::NoImage},
        {"-orot 0 '-1_inf*10' 0 {in} {out} 1 1 1",
         100,
         {"DetectorRotation_2", "NonFiniteNumber"},
         Output::NoImage},
        // Images without pixels.
        {"-odim 0 0 {in} {out} 1 1 1",
         38,
         {"ROUTINE  : NewImage", "{out}: output dimensions 0 x 0, each must be at least 1",
          "Status = 38 -- OutOfRange"},
         Output::NoImage},
        {"-i1bin 10 10 {in} {out} 1 1 1",
         38,
         {"{out}: output dimensions 0 x 0, each must be at least 1"},
         Output::NoImage},
        {"-odim 4 -2 {in} {out} 1 1 1",
         38,
         {"{out}: output dimensions 4 x -2, each must be at least 1"},
         Output::NoImage},
        // Infinite dummies, from an option that overflows float or from the input.
        {"-odum 1e39 {in} {out} 1 1 1",
         38,
         {"{out}: output dummy inf with tolerance inf, both must be finite numbers",
          "Status = 38 -- OutOfRange"},
         Output::NoImage},
        {"{inf} {out} 1 1 1",
         38,
         {"{out}: output dummy inf with tolerance inf, both must be finite numbers"},
         Output::NoImage},
        {"-oddum 1e39 {in} {out} 1 1 1",
         38,
         {"{out}: output dummy -1 with tolerance inf, both must be finite numbers"},
         Output::NoImage},
        // An output that must exist but does not.
        {"-omod o {in} {out} 1 1 1",
         22,
         {"ROUTINE  : OpenImageFile", "{out}", "Status = 22 -- FileNotFound"},
         Output::Absent},
        // The same inputs are fine when the output is: a dummy typed as an answer replaces
        // the input's infinite one, and binning to a single pixel still has one.
        {"{inf} {out} 1 1 1 -1", 0, {}, Output::Image},
        {"-i1bin 4 3 {in} {out} 1 1 1", 0, {}, Output::Image},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        TempDir tmp;
        const std::string in = (tmp.path / "in.kov").string();
        const std::string inf = (tmp.path / "inf.kov").string();
        const std::string out = (tmp.path / "out.kov").string();
        write_input(in, {{"Dummy", "-1"}});
        write_input(inf, {{"Dummy", "inf"}});
        std::string args = replace_all(c.args, "{in}", in);
        args = replace_all(args, "{inf}", inf);
        args = replace_all(args, "{out}", out);
        const Outcome r = run_in(tmp.path, args, "");
        EXPECT_EQ(r.status, c.exit);
        const std::vector<std::string> got = lines_of(r.err);
        for (const std::string& want : c.stderr_lines) {
            const std::string line = replace_all(want, "{out}", out);
            EXPECT_NE(std::find(got.begin(), got.end(), line), got.end())
                << "missing on standard error: " << line;
        }
        switch (c.output) {
        case Output::Absent:
            EXPECT_FALSE(fs::exists(out));
            break;
        case Output::NoImage:
            EXPECT_EQ(image_1(out), (std::pair<long, long>{0, 0}));
            break;
        case Output::Image:
            EXPECT_NE(image_1(out), (std::pair<long, long>{0, 0}));
            break;
        }
    }
}

} // namespace
