// Many files on many machines: the shipped examples for GNU parallel and SLURM job arrays run
// morv_log over shares of a numbered series; together they must give what sequential runs give,
// and the summary line of a run must show the frames it did not find.
#include "program_support.h"

#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>

namespace {

using namespace program_test;

const std::string Scripts = MORV_SCRIPTS;
constexpr int Frames = 40;

std::string numbered(const std::string& stem, int n)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%05d", n);
    return stem + digits + ".kov";
}

// frame_00001.kov .. : one 8 x 6 image each, its values depending on the frame and the pixel,
// so that a frame written under another frame's number is seen.
void write_series(const fs::path& dir, int frames)
{
    for (int n = 1; n <= frames; ++n) {
        int err = 0, status = 0;
        const int s =
            kov_open_data_file((dir / numbered("frame_", n)).c_str(), "new", &err, &status);
        ASSERT_EQ(status, 0);
        long dim[] = {2, 8, 6};
        std::vector<float> data(48);
        for (std::size_t p = 0; p < data.size(); ++p) data[p] = float(n * 100 + long(p) + 1);
        kov_write_header_line(s, 1, 1, "Title", ("frame " + std::to_string(n)).c_str(), &err,
                              &status);
        kov_write_data(s, 1, 1, dim, data.data(), MFloat, &err, &status);
        ASSERT_EQ(status, 0);
        kov_close_data_file(s, &err, &status);
        ASSERT_EQ(status, 0);
    }
}

// Runs a shell command in dir, with MORV_LOG naming the program; its exit value.
int sh(const fs::path& dir, const std::string& command)
{
    const std::string cmd = "cd '" + dir.string() + "' && export MORV_LOG='" + MORV_LOG_BINARY +
                            "' && { " + command + " ; } </dev/null";
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The frame numbers of the files stem00001.kov .. in dir.
std::set<int> numbers_in(const fs::path& dir, const std::string& stem)
{
    std::set<int> found;
    if (!fs::exists(dir)) return found;
    const std::regex name(stem + "(\\d{5})\\.kov");
    for (const auto& e : fs::directory_iterator(dir)) {
        std::smatch m;
        const std::string file = e.path().filename().string();
        if (std::regex_match(file, m, name)) found.insert(std::stoi(m[1]));
    }
    return found;
}

// What the library reads of image 1 of a file: its header keys (without the command lines of
// the history) and its stored bytes.
std::pair<std::map<std::string, std::string>, std::string>
image_without_history(const fs::path& file)
{
    std::map<std::string, std::string> keys;
    std::string bytes;
    int err = 0, status = 0;
    const int s = kov_open_data_file(file.c_str(), "read", &err, &status);
    if (status != 0) return {};
    kov_new_header("compare");
    kov_read_header(s, 1, 1, "compare", &err, &status);
    const char *key = nullptr, *value = nullptr;
    for (kov_first_header_element("compare", &key, &value, &err, &status); key;
         kov_next_header_element("compare", &key, &value, &err, &status))
        if (std::string(key).rfind("History-", 0) != 0) keys[key] = value;
    kov_free_header("compare");
    long* dim = nullptr;
    std::size_t size = 0;
    void* data = nullptr;
    long type = 0, offset = 0, order = 0, raster = 0;
    if (kov_read_data_raw(s, 1, 1, &dim, &size, &data, &type, &offset, &order, &raster, &err,
                          &status) == 1 &&
        status == 0)
        bytes.assign(static_cast<const char*>(data), size);
    kov_close_data_file(s, &err, &status);
    return {keys, bytes};
}

std::size_t count_of(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

// Four jobs at once in one directory give the bytes of the same commands run one after
// another, and the images of one run over the whole series.
TEST(ManyFiles, ParallelJobsGiveTheBytesOfSequentialRuns)
{
    if (sh(".", "command -v parallel >/dev/null") != 0)
        GTEST_SKIP() << "GNU parallel (Debian package parallel) is not installed";
    TempDir t;
    write_series(t.path, Frames);
    const std::string last = std::to_string(Frames);
    // The references first, under the output names the script uses, then moved aside: runs of
    // 6 frames (the last one shorter) one after another, and one run over all frames.
    ASSERT_EQ(sh(t.path, "mkdir log && for from in $(seq 1 6 " + last +
                             "); do to=$((from + 5)); [ $to -le " + last + " ] || to=" + last +
                             "; \"$MORV_LOG\" -omod n -odum -1000 \"frame_%%%%%.kov,$from,$to\" "
                             "'log/frame_%%%%%.kov' >/dev/null || exit 1; done && mv log alone"),
              0);
    ASSERT_EQ(sh(t.path, "mkdir log && \"$MORV_LOG\" -omod n -odum -1000 'frame_%%%%%.kov,1," +
                             last + "' 'log/frame_%%%%%.kov' > once.txt && mv log once"),
              0);
    ASSERT_EQ(
        sh(t.path, "CHUNK=6 " + Scripts + "/parallel-example 1 " + last + " 4 > par.txt 2>&1"), 0)
        << slurp(t.path / "par.txt");

    const std::string par = slurp(t.path / "par.txt");
    EXPECT_EQ(count_of(par, "morv_log: 6 images read, 6 written, 0 missing, 0 skipped, "), 6u);
    EXPECT_EQ(count_of(par, "morv_log: 4 images read, 4 written, 0 missing, 0 skipped, "), 1u);
    EXPECT_NE(slurp(t.path / "once.txt").find("morv_log: 40 images read, 40 written, 0 missing"),
              std::string::npos);
    for (int n = 1; n <= Frames; ++n) {
        const std::string name = numbered("frame_", n);
        SCOPED_TRACE(name);
        const std::string parallel = slurp(t.path / "log" / name);
        ASSERT_FALSE(parallel.empty());
        EXPECT_EQ(parallel, slurp(t.path / "alone" / name));
        const auto image = image_without_history(t.path / "log" / name);
        EXPECT_FALSE(image.second.empty());
        EXPECT_EQ(image, image_without_history(t.path / "once" / name));
    }
    // Nothing left behind: no hidden temporary file of any job.
    for (const auto& e : fs::directory_iterator(t.path / "log"))
        EXPECT_EQ(e.path().filename().string().rfind(".", 0), std::string::npos) << e.path();
}

// The tasks of a job array, run here by hand with the variables SLURM sets, take contiguous
// shares that together are the series, each frame once; also when the shares cannot be equal
// and the array ids do not start at 0.
TEST(ManyFiles, SlurmTasksSplitTheSeriesWithoutGapsOrOverlaps)
{
    TempDir t;
    write_series(t.path, Frames);
    struct Case {
        int tasks, min_id;
    };
    for (const Case c : {Case{2, 0}, Case{3, 1}}) {
        std::set<int> all;
        int next = 1; // the first frame the next task must start with
        for (int k = 0; k < c.tasks; ++k) {
            const std::string dir = "t" + std::to_string(c.tasks) + "_" + std::to_string(k);
            SCOPED_TRACE(dir);
            const std::string env = "SLURM_ARRAY_TASK_ID=" + std::to_string(c.min_id + k) +
                                    " SLURM_ARRAY_TASK_MIN=" + std::to_string(c.min_id) +
                                    " SLURM_ARRAY_TASK_COUNT=" + std::to_string(c.tasks) +
                                    " OUT='" + dir + "/frame_%%%%%.kov' ";
            ASSERT_EQ(sh(t.path, env + Scripts + "/slurm-example.sh 1 40 > " + dir + ".txt 2>&1"),
                      0)
                << slurp(t.path / (dir + ".txt"));
            const std::set<int> share = numbers_in(t.path / dir, "frame_");
            ASSERT_FALSE(share.empty());
            EXPECT_EQ(*share.begin(), next);
            EXPECT_EQ(*share.rbegin() - *share.begin() + 1, int(share.size())); // contiguous
            next = *share.rbegin() + 1;
            all.insert(share.begin(), share.end());
        }
        EXPECT_EQ(next, Frames + 1);
        EXPECT_EQ(int(all.size()), Frames);
    }
}

// The last line of a run tells what it read, wrote and did not find: a frame of a pattern whose
// file is absent, an image number its file does not hold.
TEST(ManyFiles, SummaryLineCountsWhatWasNotThere)
{
    TempDir t;
    write_series(t.path, 5);
    fs::remove(t.path / numbered("frame_", 3));
    {
        // Images 1, 2, 3 and 5.
        int err = 0, status = 0;
        const int s = kov_open_data_file((t.path / "gap4.kov").c_str(), "new", &err, &status);
        ASSERT_EQ(status, 0);
        long dim[] = {2, 4, 3};
        const std::vector<float> data(12, 10.0f);
        for (long image : {1, 2, 3, 5})
            kov_write_data(s, image, 1, dim, data.data(), MFloat, &err, &status);
        kov_close_data_file(s, &err, &status);
        ASSERT_EQ(status, 0);
    }
    struct Case {
        std::string args, line;
    };
    const Case cases[] = {
        {"'frame_%%%%%.kov,1,5' 'out_%%%%%.kov'",
         "morv_log: 4 images read, 4 written, 1 missing, 0 skipped, "},
        // Image 4 passed over within the range, and asked for as the last one.
        {"gap4.kov gap_a.kov 1 5 1", "morv_log: 4 images read, 4 written, 1 missing, 0 skipped, "},
        {"gap4.kov gap_b.kov 3 4 1", "morv_log: 1 image read, 1 written, 1 missing, 0 skipped, "},
    };
    for (const Case& c : cases) {
        const Outcome r = run_in(t.path, "-omod n -odum -1000 " + c.args, "");
        EXPECT_EQ(r.status, 0) << c.args << "\n" << r.out << r.err;
        // One line at the very end, with the time in seconds.
        const std::regex last("\n" + c.line + "[0-9]+\\.[0-9]{2} s\n$");
        EXPECT_TRUE(std::regex_search(r.out, last)) << c.args << "\n" << r.out;
        EXPECT_EQ(count_of(r.out, "morv_log: "), 1u) << c.args;
    }
}
