// Whole runs of morv_log with extreme option values and hostile inputs: each
// ends within its time limit with a status, never a signal, a sanitizer report
// or an unreadable output file. Every run has a time limit of its own, so a
// hang fails its case instead of stalling the suite.
#include "program_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace program_test;

constexpr int TimeLimit = 20; // seconds; the sanitizer build needs well under 1 per run

struct LimitedRun {
    int status = -1; // exit value
    double seconds = 0;
    std::string out, err;
};

LimitedRun run_limited(const fs::path& dir, const std::string& args)
{
    const std::string cmd = "cd '" + dir.string() + "' && timeout -k 2 " +
                            std::to_string(TimeLimit) + " " + MORV_LOG_BINARY + " " + args +
                            " < /dev/null > stdout.txt 2> stderr.txt";
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(cmd.c_str());
    LimitedRun r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (WIFEXITED(rc)) r.status = WEXITSTATUS(rc);
    r.out = slurp(dir / "stdout.txt");
    r.err = slurp(dir / "stderr.txt");
    return r;
}

// Two 16 x 16 images with dummy pixels (gnawing has work to do), variances
// computed from them (+var).
void write_dummies(const fs::path& file)
{
    write_input(file, {{"Dummy", "-1"}, {"DDummy", "0.1"}}, {2, 16, 16}, 2);
    int err = 0, status = 0;
    const int s = kov_open_data_file(file.c_str(), "old", &err, &status);
    ASSERT_EQ(status, 0);
    std::vector<float> data(16 * 16, 10.0f);
    data[0] = data[17 * 7] = data[255] = -1.0f;
    const long dim[] = {2, 16, 16};
    for (long image = 1; image <= 2; ++image) {
        kov_write_data(s, image, 1, dim, data.data(), MFloat, &err, &status);
        ASSERT_EQ(status, 0);
    }
    kov_close_data_file(s, &err, &status);
    ASSERT_EQ(status, 0);
}

// The output is a file the library reads back, or no file at all.
void expect_readable_or_absent(const fs::path& out)
{
    if (!fs::exists(out)) return;
    int err = 0, status = 0;
    const int s = kov_open_data_file(out.c_str(), "read", &err, &status);
    EXPECT_EQ(status, 0) << "unreadable output " << out;
    if (status == 0) kov_close_data_file(s, &err, &status);
}

// Exit values 124 .. 254 are the time limit or a signal (abort, segmentation
// fault); 255 is the program's own Failed (-1).
bool ended_on_its_own(int status)
{
    return (status >= 0 && status < 124) || status == 255;
}

bool sanitizer_report(const std::string& err)
{
    return err.find("runtime error") != std::string::npos ||
           err.find("Sanitizer") != std::string::npos || err.find("terminate") != std::string::npos;
}

TEST(HostileOptions, ValuesGetAStatusOrAMeaning)
{
    TempDir tmp;
    write_dummies(tmp.path / "in.kov");
    struct Case {
        const char* args; // before the file names
        int status;       // expected exit value
    };
    const Case cases[] = {
        // Every header is padded to the minimum size: refused beyond 4 MiB,
        // before anything is written.
        {"-mhs 99999999999", 38},
        {"-mhs 2000000000", 38},
        {"-mhs 9223372036854775807", 38},
        {"-mhs -9223372036854775808", 16}, // IntegerOverflow: the scan refuses it
        {"-mhs -9223372036854775807", 0},
        {"-mhs 0", 0},
        // Gnawing reaches no further than the image.
        {"-i1gna 2000000000 2000000000", 0},
        {"-i1gna 99999999 99999999", 0},
        {"-i1gna 9223372036854775807 9223372036854775807", 0},
        {"-i1gna -9223372036854775807 1", 0},
        // One pass; the number after it is never formed.
        {"-i1inc 9223372036854775807", 0},
        {"-i1inc -9223372036854775807", 0},
        {"-ofst 9223372036854775807", 0},
        {"-oinc 9223372036854775807", 0},
        {"-i1fst 9223372036854775807 -i1lst -9223372036854775807", 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        fs::remove(tmp.path / "out.kov");
        const LimitedRun r =
            run_limited(tmp.path, std::string("-omod n +var ") + c.args + " in.kov out.kov");
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_FALSE(sanitizer_report(r.err)) << r.err;
        expect_readable_or_absent(tmp.path / "out.kov");
        if (c.status != 0) {
            EXPECT_FALSE(fs::exists(tmp.path / "out.kov"));
        }
    }
}

// Every numeric option with extreme values: whatever the value means, the run
// ends on its own with a status, quickly, and the sanitizers stay silent.
void sweep(const std::vector<std::string>& options, int words)
{
    TempDir tmp;
    write_dummies(tmp.path / "in.kov");
    const char* values[] = {"0",   "-1",  "9223372036854775807", "-9223372036854775808", "1e300",
                            "nan", "-inf"};
    for (const std::string& o : options) {
        for (const char* v : values) {
            std::string args = "-omod n +var " + o;
            for (int k = 0; k < words; ++k) args += std::string(" ") + v;
            SCOPED_TRACE(args);
            fs::remove(tmp.path / "out.kov");
            const LimitedRun r = run_limited(tmp.path, args + " in.kov out.kov");
            EXPECT_TRUE(ended_on_its_own(r.status)) << r.status << r.err;
            EXPECT_LT(r.seconds, 10.0);
            EXPECT_FALSE(sanitizer_report(r.err)) << r.err;
            EXPECT_LT(r.out.size(), 100000u); // no line per absent image number
            expect_readable_or_absent(tmp.path / "out.kov");
        }
    }
}

TEST(HostileOptions, CommandOptionSweepEndsCleanly)
{
    sweep({"-dvo", "-bibo", "-add", "-pmin", "-mlw", "-mhs"}, 1);
    sweep({"-shft"}, 2);
}

TEST(HostileOptions, ImageOptionSweepEndsCleanly)
{
    sweep({"-omem",  "-ofst",   "-olst",  "-oinc",  "-i1mem", "-i1fst", "-i1lst",
           "-i1inc", "-i1min",  "-i1max", "-i1con", "-i1fac", "-i1val", "-i1err",
           "-i1dum", "-i1ddum", "-i1dis", "-i1wvl", "-i1ori", "-oori",  "-odum"},
          1);
    sweep({"-i1bin", "-i1gna", "-i1dim", "-i1off", "-i1cen", "-i1bis", "-i1pix", "-obin", "-odim"},
          2);
    sweep({"-i1rot"}, 3);
}

// 4 x 3 images of value 100 with the given numbers.
void write_numbered(const fs::path& file, const std::vector<long>& numbers)
{
    int err = 0, status = 0;
    const int s = kov_open_data_file(file.c_str(), "new", &err, &status);
    ASSERT_EQ(status, 0);
    const long dim[] = {2, 4, 3};
    const std::vector<float> data(12, 100.0f);
    for (long number : numbers) {
        kov_write_data(s, number, 1, dim, data.data(), MFloat, &err, &status);
        ASSERT_EQ(status, 0) << number;
    }
    kov_close_data_file(s, &err, &status);
    ASSERT_EQ(status, 0);
}

// The image numbers of chain 1 and whether every value of each is log10(100).
std::vector<long> written_images(const fs::path& file)
{
    std::vector<long> numbers;
    int err = 0, status = 0;
    const int s = kov_open_data_file(file.c_str(), "read", &err, &status);
    EXPECT_EQ(status, 0) << file;
    if (status != 0) return numbers;
    kov_chain_numbers(s, 1, &numbers, &err, &status);
    for (long number : numbers) {
        long* dim = nullptr;
        std::size_t size = 0;
        void* data = nullptr;
        kov_read_data(s, number, 1, &dim, &size, &data, MFloat, &err, &status);
        EXPECT_EQ(status, 0) << number;
        if (status != 0) continue;
        const float* v = static_cast<const float*>(data);
        for (long k = 0; k < dim[1] * dim[2]; ++k) EXPECT_EQ(v[k], 2.0f) << number;
    }
    kov_close_data_file(s, &err, &status);
    return numbers;
}

TEST(HostileInputs, LoopVisitsOnlyTheImagesTheFileHolds)
{
    // Before, every number between the first and the last was tried, with a
    // " missing" line each: two billion passes for the first file.
    struct Case {
        const char* what;
        std::vector<long> held;
        const char* range; // options of input 1
        std::vector<long> written;
    };
    const Case cases[] = {
        {"far apart", {1, 2000000000}, "", {1, 2000000000}},
        {"far apart, downwards",
         {1, 2000000000},
         "-i1fst 2000000000 -i1lst 1 -i1inc -1",
         {1, 2000000000}},
        {"gap", {1, 2, 4, 5}, "", {1, 2, 4, 5}},
        {"stride", {1, 2, 4, 6, 7}, "-i1inc 3", {1, 4, 7}},
        {"stride, downwards", {1, 2, 4, 6, 7}, "-i1fst 7 -i1lst 1 -i1inc -3", {1, 4, 7}},
        {"negative numbers", {-2000000000, 3}, "", {-2000000000, 3}},
        {"nothing in range", {1, 2000000000}, "-i1fst 2 -i1lst 1999999999", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        write_numbered(tmp.path / "in.kov", c.held);
        const LimitedRun r =
            run_limited(tmp.path, std::string("-omod n ") + c.range + " in.kov out.kov");
        EXPECT_TRUE(ended_on_its_own(r.status)) << r.status << r.err;
        EXPECT_LT(r.seconds, 10.0);
        EXPECT_LT(r.out.size(), 100000u);
        if (!c.written.empty()) {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(written_images(tmp.path / "out.kov"), c.written);
        }
    }
}

// The lines of an image missing inside the range: one per image as for any missing image, up
// to 100 per gap; the rest of a longer gap in one line.
TEST(HostileInputs, MissingImagesInsideTheRangeAreNamed)
{
    // The lines that start with `start` and end with `end`.
    const auto lines_with = [](const std::string& out, const std::string& start,
                               const std::string& end) {
        std::vector<std::string> found;
        std::size_t at = 0;
        for (std::size_t stop; (stop = out.find('\n', at)) != std::string::npos; at = stop + 1)
            if (const std::string line = out.substr(at, stop - at);
                line.starts_with(start) && line.ends_with(end))
                found.push_back(line);
        return found;
    };
    struct Case {
        const char* what;
        std::vector<long> held;
        const char* args;
        std::vector<long> missing; // the images with a line of their own, in order
        const char* rest;          // the line of the rest of the gap, if any
    };
    std::vector<long> first_hundred, last_hundred;
    for (long n = 2; n <= 101; ++n) first_hundred.push_back(n);
    for (long n = 1999999999; n > 1999999899; --n) last_hundred.push_back(n);
    const Case cases[] = {
        {"one image", {1, 2, 4}, "in.kov out.kov 1 4 1", {3}, nullptr},
        {"a gap of three", {1, 5}, "in.kov out.kov", {2, 3, 4}, nullptr},
        {"a huge gap",
         {1, 2000000000},
         "in.kov out.kov",
         first_hundred,
         "... in.kov, images 102 to 1999999999 missing (1999999898 images)"},
        {"a huge gap, downwards",
         {1, 2000000000},
         "-i1fst 2000000000 -i1lst 1 -i1inc -1 in.kov out.kov",
         last_hundred,
         "... in.kov, images 1999999899 to 2 missing (1999999898 images)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        write_numbered(tmp.path / "in.kov", c.held);
        const LimitedRun r = run_limited(tmp.path, std::string("-omod n ") + c.args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_LT(r.seconds, 10.0);
        std::vector<std::string> want;
        for (long n : c.missing)
            want.push_back("Reading image: in.kov, Image : " + std::to_string(n) + " missing");
        EXPECT_EQ(lines_with(r.out, "Reading image: ", " missing"), want);
        EXPECT_EQ(lines_with(r.out, "... ", " images)"),
                  c.rest ? std::vector<std::string>{c.rest} : std::vector<std::string>{});
        EXPECT_EQ(lines_with(r.out, "Reading image: ", " done").size(), c.held.size());
    }
}

} // namespace
