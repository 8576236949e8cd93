// Many files on many machines: the shipped examples for GNU parallel and SLURM job arrays run
// morv_log over shares of a numbered series; together they must give what sequential runs give,
// and the summary line of a run must show the frames it did not find.
#include "program_support.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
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

// Image 1 of a file without the command lines of its history, which name the runs.
StoredImage image_without_history(const fs::path& file)
{
    StoredImage im = stored_image(file, 1);
    std::erase_if(im.keys, [](const auto& k) { return k.first.rfind("History-", 0) == 0; });
    return im;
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
        const StoredImage image = image_without_history(t.path / "log" / name);
        EXPECT_FALSE(image.bytes.empty());
        EXPECT_EQ(image, image_without_history(t.path / "once" / name));
    }
    // Nothing left behind: no hidden temporary file of any job.
    for (const auto& e : fs::directory_iterator(t.path / "log"))
        EXPECT_EQ(e.path().filename().string().rfind(".", 0), std::string::npos) << e.path();
}

// The tasks of a job array, run here by hand with the variables SLURM sets, take contiguous
// shares that together are the series, each frame once: also when the shares cannot be equal,
// the ids do not start at 0 or go in steps, and there are more tasks than frames.
TEST(ManyFiles, SlurmTasksSplitTheSeriesWithoutGapsOrOverlaps)
{
    TempDir t;
    write_series(t.path, Frames);
    struct Case {
        const char* array; // as given to sbatch --array
        int min, max, step;
    };
    const Case cases[] = {
        {"0-1", 0, 1, 1},     {"1-3", 1, 3, 1},   {"0-8:2", 0, 8, 2},
        {"5-14:3", 5, 14, 3}, {"0-44", 0, 44, 1}, // 45 tasks for 40 frames
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.array);
        const int tasks = (c.max - c.min) / c.step + 1;
        int next = 1; // the first frame the next task with frames must start with
        std::size_t smallest = Frames, largest = 0;
        for (int id = c.min; id <= c.max; id += c.step) {
            const std::string dir = std::string("t") + c.array + "_" + std::to_string(id);
            SCOPED_TRACE(dir);
            const std::string env = "SLURM_ARRAY_TASK_ID=" + std::to_string(id) +
                                    " SLURM_ARRAY_TASK_COUNT=" + std::to_string(tasks) +
                                    " SLURM_ARRAY_TASK_MIN=" + std::to_string(c.min) +
                                    " SLURM_ARRAY_TASK_MAX=" + std::to_string(c.max) +
                                    " SLURM_ARRAY_TASK_STEP=" + std::to_string(c.step) + " OUT='" +
                                    dir + "/frame_%%%%%.kov' ";
            ASSERT_EQ(sh(t.path, env + Scripts + "/slurm-example.sh 1 40 > task.txt 2>&1"), 0)
                << slurp(t.path / "task.txt");
            const std::set<int> share = numbers_in(t.path / dir, "frame_");
            smallest = std::min(smallest, share.size());
            largest = std::max(largest, share.size());
            if (share.empty()) continue;
            EXPECT_EQ(*share.begin(), next);
            EXPECT_EQ(*share.rbegin() - *share.begin() + 1, int(share.size())); // contiguous
            next = *share.rbegin() + 1;
        }
        EXPECT_EQ(next, Frames + 1); // every frame, since the shares follow each other
        EXPECT_LE(largest - smallest, 1u);
    }
}

// Where SLURM does not tell a task its place among evenly spaced ids, the task refuses to guess
// a share: a wrong guess would skip frames or do them twice without a word.
TEST(ManyFiles, SlurmTasksRefuseArraysTheyCannotSplit)
{
    TempDir t;
    write_series(t.path, 3);
    struct Case {
        const char* what;
        std::string env;
    };
    const Case cases[] = {
        {"--array=1,3,10", "ID=3 SLURM_ARRAY_TASK_COUNT=3 SLURM_ARRAY_TASK_MIN=1 "
                           "SLURM_ARRAY_TASK_MAX=10 SLURM_ARRAY_TASK_STEP=1"},
        {"an id off the step", "ID=2 SLURM_ARRAY_TASK_COUNT=3 SLURM_ARRAY_TASK_MIN=0 "
                               "SLURM_ARRAY_TASK_MAX=6 SLURM_ARRAY_TASK_STEP=3"},
        {"an id beyond the last", "ID=4 SLURM_ARRAY_TASK_COUNT=2 SLURM_ARRAY_TASK_MIN=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sh(t.path, "SLURM_ARRAY_TASK_" + c.env + " " + Scripts +
                                 "/slurm-example.sh 1 3 > task.txt 2>&1"),
                  2);
        EXPECT_NE(slurp(t.path / "task.txt").find("cannot tell the share of task"),
                  std::string::npos)
            << slurp(t.path / "task.txt");
        EXPECT_FALSE(fs::exists(t.path / "log"));
    }
}

// A frame that is not there, the first of a share included, costs no other frame: no run
// starts at a missing frame, and the first line of each share counts them.
TEST(ManyFiles, MissingFramesCostNoOtherFrame)
{
    TempDir t;
    write_series(t.path, Frames);
    const std::set<int> gone = {17, 22, 40}; // first, inside and last of runs of 4
    for (int n : gone) fs::remove(t.path / numbered("frame_", n));
    ASSERT_EQ(sh(t.path, "CHUNK=4 " + Scripts + "/parallel-example 1 40 2 > par.txt 2>&1"), 0)
        << slurp(t.path / "par.txt");
    // The task of a job array whose share (17 to 20) begins with the missing frame.
    ASSERT_EQ(sh(t.path, "SLURM_ARRAY_TASK_ID=4 SLURM_ARRAY_TASK_COUNT=10 OUT='task/f_%%%%%.kov' " +
                             Scripts + "/slurm-example.sh 1 40 > task.txt 2>&1"),
              0)
        << slurp(t.path / "task.txt");

    std::set<int> expected;
    for (int n = 1; n <= Frames; ++n)
        if (!gone.count(n)) expected.insert(n);
    EXPECT_EQ(numbers_in(t.path / "log", "frame_"), expected);
    EXPECT_EQ(numbers_in(t.path / "task", "f_"), (std::set<int>{18, 19, 20}));
    const std::string par = slurp(t.path / "par.txt");
    for (const char* line :
         {"frames 17 to 20: 3 to process, 1 missing, 0 up to date (missing: 17)",
          "frames 21 to 24: 3 to process, 1 missing, 0 up to date (missing: 22)",
          "frames 37 to 40: 3 to process, 1 missing, 0 up to date (missing: 40)"})
        EXPECT_EQ(count_of(par, line), 1u) << line << "\n" << par;
    EXPECT_EQ(count_of(par, "FileNotFound"), 0u) << par; // no run started at a missing frame
    // Inside a run the program counts the frame itself.
    EXPECT_EQ(count_of(par, "morv_log: 3 images read, 3 written, 1 missing, 0 skipped, "), 1u);
    EXPECT_NE(slurp(t.path / "task.txt").find("frames 17 to 20: 3 to process, 1 missing"),
              std::string::npos);
}

// A frame that cannot be read fails its share and is named, but only after every other frame
// of the share is written: the program stops at it and loses the output it was writing, so
// the share goes on past it.
TEST(ManyFiles, UnreadableFrameCostsNoOtherFrame)
{
    struct Case {
        const char* what;
        std::set<int> bad;
        std::string named;
    };
    const Case cases[] = {
        {"first", {1}, "frames 1 of 1 to 8"},
        {"inside", {5}, "frames 5 of 1 to 8"},
        {"two side by side", {4, 5}, "frames 4 5 of 1 to 8"},
        {"last", {8}, "frames 8 of 1 to 8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        write_series(t.path, 8);
        for (int n : c.bad) std::ofstream(t.path / numbered("frame_", n)) << "not a KOV file\n";
        EXPECT_EQ(sh(t.path, Scripts + "/log-frames 1 8 > out.txt 2> err.txt"), 1);
        std::set<int> expected;
        for (int n = 1; n <= 8; ++n)
            if (!c.bad.count(n)) expected.insert(n);
        EXPECT_EQ(numbers_in(t.path / "log", "frame_"), expected);
        EXPECT_NE(slurp(t.path / "err.txt").find("morv_log failed on " + c.named + ";"),
                  std::string::npos)
            << slurp(t.path / "err.txt");
    }
}

// Running the same batch again does only the frames whose outputs are missing (a killed run
// leaves none) or older than their inputs; the other outputs keep their files untouched.
TEST(ManyFiles, RunningABatchAgainDoesOnlyWhatIsLeft)
{
    TempDir t;
    write_series(t.path, Frames);
    const std::string batch = "CHUNK=10 " + Scripts + "/parallel-example 1 40 2 > par.txt 2>&1";
    ASSERT_EQ(sh(t.path, batch), 0) << slurp(t.path / "par.txt");
    auto output = [&](int n) { return t.path / "log" / numbered("frame_", n); };
    auto input = [&](int n) { return t.path / numbered("frame_", n); };
    const StoredImage image15 = image_without_history(output(15));
    fs::remove(output(3));
    fs::remove(output(7)); // with up-to-date outputs between it and 3
    fs::remove(output(15));
    fs::last_write_time(output(33), fs::last_write_time(input(33)) - std::chrono::seconds(10));
    const std::set<int> redo = {3, 7, 15, 33};
    std::map<int, std::pair<ino_t, fs::file_time_type>> before;
    for (int n = 1; n <= Frames; ++n)
        if (!redo.count(n)) {
            struct stat st {};
            ASSERT_EQ(::stat(output(n).c_str(), &st), 0);
            before[n] = {st.st_ino, fs::last_write_time(output(n))};
        }

    ASSERT_EQ(sh(t.path, batch), 0) << slurp(t.path / "par.txt");
    const std::string par = slurp(t.path / "par.txt");
    for (int n = 1; n <= Frames; ++n) {
        SCOPED_TRACE(n);
        if (redo.count(n)) {
            EXPECT_FALSE(fs::last_write_time(input(n)) > fs::last_write_time(output(n)));
            continue;
        }
        struct stat st {};
        ASSERT_EQ(::stat(output(n).c_str(), &st), 0);
        EXPECT_EQ(std::make_pair(st.st_ino, fs::last_write_time(output(n))), before[n]);
    }
    EXPECT_EQ(image_without_history(output(15)), image15);
    EXPECT_EQ(count_of(par, "frames 1 to 10: 2 to process, 0 missing, 8 up to date"), 1u) << par;
    EXPECT_EQ(count_of(par, "frames 21 to 30: 0 to process, 0 missing, 10 up to date"), 1u);
    EXPECT_EQ(count_of(par, "frames 31 to 40: 1 to process, 0 missing, 9 up to date"), 1u);
    EXPECT_EQ(count_of(par, "morv_log: "), 4u); // one run for each frame to do again
}

// Without MORV_LOG the scripts run the program the build made beside them (build/src/), not
// one from the PATH; without it they say what to do.
TEST(ManyFiles, ScriptsRunTheProgramTheBuildMade)
{
    TempDir t;
    fs::create_directories(t.path / "repo/scripts");
    fs::create_directories(t.path / "repo/build/src");
    fs::create_directories(t.path / "data");
    for (const char* s : {"log-frames", "parallel-example"})
        fs::copy_file(fs::path(Scripts) / s, t.path / "repo/scripts" / s);
    fs::create_symlink(MORV_LOG_BINARY, t.path / "repo/build/src/morv_log");
    write_series(t.path / "data", 3);
    const std::string batch =
        "unset MORV_LOG; PATH=/usr/bin:/bin ../repo/scripts/parallel-example 1 3 > par.txt 2>&1";
    EXPECT_EQ(sh(t.path / "data", batch), 0) << slurp(t.path / "data/par.txt");
    EXPECT_EQ(numbers_in(t.path / "data/log", "frame_"), (std::set<int>{1, 2, 3}));

    fs::remove_all(t.path / "data/log");
    fs::remove(t.path / "repo/build/src/morv_log");
    EXPECT_NE(sh(t.path / "data", batch), 0);
    EXPECT_NE(slurp(t.path / "data/par.txt").find("set MORV_LOG"), std::string::npos)
        << slurp(t.path / "data/par.txt");
    EXPECT_FALSE(fs::exists(t.path / "data/log"));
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
