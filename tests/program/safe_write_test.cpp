// Whole runs of morv_log that must never destroy or silently corrupt a file: an output that is
// the input under another name, runs that fail or are killed at any write, a second writer.
#include "program_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace program_test;

const std::string Series = std::string(MORV_TEST_DATA) + "/program/series.kov";

struct RunResult {
    int exit = -1; // -1 when killed
    bool killed = false;
    std::string out; // standard output and error
};

// Runs the program in dir, preloaded with the fault shim when `env` asks for faults.
RunResult run_env(const fs::path& dir, const std::string& env, const std::string& args)
{
    const std::string cmd = "cd '" + dir.string() + "' && " + env + " " + MORV_LOG_BINARY + " " +
                            args + " < /dev/null > log.txt 2>&1";
    const int rc = std::system(cmd.c_str());
    RunResult r;
    if (WIFEXITED(rc)) r.exit = WEXITSTATUS(rc);
    // The shell reports a child killed by a signal as 128 + the signal.
    r.killed = WIFSIGNALED(rc) || r.exit == 128 + SIGKILL;
    r.out = slurp(dir / "log.txt");
    return r;
}

std::vector<std::string> leftovers(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(".out.kov", 0) == 0)
            names.push_back(e.path().filename().string());
    return names;
}

TEST(SafeWrite, OutputLinkedToTheInputIsTheInput)
{
    for (const char* omod : {"n", "a"}) {
        TempDir t;
        fs::copy_file(Series, t.path / "in.kov");
        const std::string before = slurp(t.path / "in.kov");
        const std::string args = std::string("-omod ") + omod + " in.kov ";
        const RunResult same = run_env(t.path, "", args + "in.kov 1 3 1");
        ASSERT_EQ(slurp(t.path / "in.kov"), before) << omod;
        fs::create_symlink("in.kov", t.path / "soft.kov");
        fs::create_hard_link(t.path / "in.kov", t.path / "hard.kov");
        for (const char* link : {"soft.kov", "hard.kov"}) {
            const RunResult r = run_env(t.path, "", args + link + " 1 3 1");
            EXPECT_EQ(r.exit, same.exit) << omod << " " << link << "\n" << r.out;
            EXPECT_NE(r.exit, 0) << omod << " " << link;
            EXPECT_EQ(slurp(t.path / "in.kov"), before) << omod << " " << link;
        }
    }
}

TEST(SafeWrite, FailedRunLeavesTheOldOutput)
{
    for (const char* omod : {"n", "a", "o"}) {
        TempDir t;
        fs::copy_file(Series, t.path / "in.kov");
        fs::copy_file(Series, t.path / "out.kov");
        const std::string old = slurp(t.path / "out.kov");
        const RunResult r = run_env(t.path, "",
                                    std::string("-omod ") + omod +
                                        " -i1wvl '1_inf*10-1_inf*10' in.kov out.kov 1 3 1");
        EXPECT_NE(r.exit, 0) << omod;
        EXPECT_EQ(slurp(t.path / "out.kov"), old) << omod << "\n" << r.out;
        EXPECT_TRUE(leftovers(t.path).empty()) << omod;
    }
}

TEST(SafeWrite, SecondWriterIsRefusedWithTheFileName)
{
    struct Case {
        const char* out;
        std::vector<const char*> omods;
    };
    // A NeXus output is only ever replaced whole (-omod n); the others refuse it anyway.
    for (const Case& c : {Case{"out.kov", {"a", "n"}}, Case{"out.h5", {"n"}}}) {
        TempDir t;
        fs::copy_file(Series, t.path / "in.kov");
        fs::copy_file(Series, t.path / c.out);
        const std::string old = slurp(t.path / c.out);
        const int fd = ::open((t.path / c.out).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        for (const char* omod : c.omods) {
            const RunResult r =
                run_env(t.path, "", std::string("-omod ") + omod + " in.kov " + c.out + " 1 3 1");
            EXPECT_NE(r.exit, 0) << omod;
            EXPECT_NE(r.out.find(std::string(c.out) + ": File is being written by another process"),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(slurp(t.path / c.out), old) << omod;
        }
        ::close(fd);
    }
}

TEST(SafeWrite, OpenFailureSaysWhy)
{
    TempDir t;
    fs::copy_file(Series, t.path / "in.kov");
    fs::create_directory(t.path / "adir.kov");
    const RunResult r = run_env(t.path, "", "-omod n in.kov adir.kov 1 1 1");
    EXPECT_NE(r.exit, 0);
    EXPECT_NE(r.out.find("CouldNotOpenFile"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("adir.kov: Is a directory"), std::string::npos) << r.out;
}

// Every write, flush, fsync and rename of a run made to fail, or the run killed in the middle
// of it: the output is afterwards the old file or the complete new one; only appended images
// may be missing, and an image that reads is never a wrong one.
TEST(SafeWrite, FaultAtAnyWriteLeavesOldOrNewFile)
{
    struct Scenario {
        const char* name;
        const char* old_args; // how the old output was made; empty: a copy of the input
        const char* args;
        bool append;
    };
    const Scenario scenarios[] = {
        {"new over old", "", "-omod n in.kov out.kov 1 3 1", false},
        {"rewrite", "", "-omod a in.kov out.kov 1 3 1", false},
        {"append", "-omod n in.kov out.kov 1 1 1", "-omod a in.kov out.kov 2 3 1", true},
    };
    const std::string shim = std::string("LD_PRELOAD=") + MORV_FAULT_SHIM;
    int injected = 0, damaged = 0;
    for (const Scenario& s : scenarios) {
        auto prepare = [&](const fs::path& dir) {
            fs::copy_file(Series, dir / "in.kov");
            if (*s.old_args)
                ASSERT_EQ(run_env(dir, "", s.old_args).exit, 0);
            else
                fs::copy_file(Series, dir / "out.kov");
        };
        TempDir ref;
        prepare(ref.path);
        const std::string old = slurp(ref.path / "out.kov");
        const std::string count = (ref.path / "count.txt").string();
        const RunResult counted = run_env(ref.path, shim + " MORV_FAULT_COUNT=" + count, s.args);
        // A sanitizer runtime refuses to start behind a preloaded library.
        if (!fs::exists(count)) GTEST_SKIP() << "the fault shim cannot be preloaded in this build";
        ASSERT_EQ(counted.exit, 0) << s.name;
        const std::string fresh = slurp(ref.path / "out.kov");
        const long calls = std::atol(slurp(count).c_str());
        ASSERT_NE(fresh, old) << s.name;
        for (const char* kind : {"fail", "kill"}) {
            // A spread of the writes (every symbol is one) and all of the closing steps.
            const long stride = std::max(1L, calls / 24);
            for (long at = 1; at <= calls; at = at + stride < calls - 6 ? at + stride : at + 1) {
                TempDir t;
                prepare(t.path);
                const RunResult r = run_env(t.path,
                                            shim + " MORV_FAULT_KIND=" + kind +
                                                " MORV_FAULT_AT=" + std::to_string(at),
                                            s.args);
                ++injected;
                const std::string now = slurp(t.path / "out.kov");
                const std::string where =
                    std::string(s.name) + ", " + kind + " at " + std::to_string(at) + "\n" + r.out;
                bool ok = now == old || (now == fresh && (r.killed || r.exit == 0));
                if (!ok && s.append && r.killed && now.compare(0, old.size(), old) == 0) {
                    // Cut short while appending: the old images are intact; a new one reads
                    // complete or not at all.
                    ok = true;
                    for (long n = 2; n <= 3; ++n) {
                        const std::string image = stored_image(t.path / "out.kov", n).bytes;
                        if (!image.empty() && image != stored_image(ref.path / "out.kov", n).bytes)
                            ok = false;
                    }
                }
                // A failed write of an image says which file, which image, and why.
                if (std::string(kind) == "fail" &&
                    r.out.find("fwrite: No space left") != std::string::npos) {
                    EXPECT_NE(r.out.find("out.kov, image "), std::string::npos) << where;
                }
                if (std::string(kind) == "fail") {
                    // A failed write never passes for success, and leaves nothing behind.
                    if (r.exit == 0 && now != fresh) ok = false;
                    EXPECT_TRUE(leftovers(t.path).empty()) << where;
                }
                if (!ok) ++damaged;
                EXPECT_TRUE(ok) << where;
            }
        }
    }
    std::printf("faults injected: %d, damaged or silently wrong outputs: %d\n", injected, damaged);
}

// The calls the fault shim logged, one line each, split into words.
std::vector<std::vector<std::string>> logged_calls(const fs::path& log)
{
    std::vector<std::vector<std::string>> calls;
    std::istringstream lines(slurp(log));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        calls.emplace_back();
        for (std::string w; words >> w;) calls.back().push_back(w);
    }
    return calls;
}

// An output is on the disk before its name is: its temporary file is synced, then renamed over
// the target (never over a file that appeared meanwhile, when there was none), then the
// directory is synced. Otherwise a system crash could leave an empty file where the old one was.
TEST(SafeWrite, OutputIsSyncedBeforeItsNameAndTheNameAfter)
{
    const std::string shim = std::string("LD_PRELOAD=") + MORV_FAULT_SHIM;
    for (const char* out : {"out.kov", "out.h5"})
        for (const bool replace : {false, true}) {
            SCOPED_TRACE(std::string(out) + (replace ? ", replaced" : ", new"));
            TempDir t;
            const fs::path dir = fs::canonical(t.path);
            fs::copy_file(Series, dir / "in.kov");
            const std::string args = std::string("-omod n in.kov ") + out + " 1 3 1";
            if (replace) {
                ASSERT_EQ(run_env(dir, "", args).exit, 0);
            }
            const fs::path log = dir / "calls.txt";
            const RunResult r = run_env(dir, shim + " MORV_FAULT_LOG=" + log.string(), args);
            if (!fs::exists(log))
                GTEST_SKIP() << "the fault shim cannot be preloaded in this build";
            ASSERT_EQ(r.exit, 0) << r.out;
            const auto calls = logged_calls(log);
            const std::string target = (dir / out).string();
            const auto named = std::find_if(calls.begin(), calls.end(), [&](const auto& c) {
                return c.size() >= 3 && c[0] != "fsync" && c[2] == target;
            });
            ASSERT_NE(named, calls.end()) << slurp(log);
            const std::string temp = (*named)[1];
            const auto synced = std::find_if(calls.begin(), named, [&](const auto& c) {
                return c.size() == 2 && c[0] == "fsync" && c[1] == temp;
            });
            EXPECT_NE(synced, named) << "no fsync of " << temp << " before its rename\n"
                                     << slurp(log);
            const auto dir_synced = std::find_if(named, calls.end(), [&](const auto& c) {
                return c.size() == 2 && c[0] == "fsync" && c[1] == dir.string();
            });
            EXPECT_NE(dir_synced, calls.end()) << "no fsync of the directory\n" << slurp(log);
            if (!replace) {
                // renameat2 with RENAME_NOREPLACE (1), or a link, which never replaces either.
                const bool noreplace =
                    ((*named)[0] == "renameat2" && named->size() == 4 && (*named)[3] == "1") ||
                    (*named)[0] == "link";
                EXPECT_TRUE(noreplace) << slurp(log);
            }
        }
}

// The permissions of an output: a new one as the umask says (as any program's new file), a
// replaced one those of the file it replaces.
TEST(SafeWrite, NewOutputsFollowTheUmaskReplacedOnesKeepTheirMode)
{
    const mode_t saved = ::umask(022);
    for (const char* out : {"out.kov", "out.h5"}) {
        SCOPED_TRACE(out);
        TempDir t;
        fs::copy_file(Series, t.path / "in.kov");
        const std::string args = std::string("-omod n in.kov ") + out + " 1 3 1";
        ASSERT_EQ(run_env(t.path, "", args).exit, 0);
        struct stat st {};
        ASSERT_EQ(::stat((t.path / out).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        ASSERT_EQ(::chmod((t.path / out).c_str(), 0640), 0);
        ASSERT_EQ(run_env(t.path, "", args).exit, 0);
        ASSERT_EQ(::stat((t.path / out).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    ::umask(saved);
}

// A writer that renames its own file over the output between the run's open and its lock
// holds the lock on what the name now denotes: the run must see it, not lock the file it
// opened, which is no longer the output.
TEST(SafeWrite, FileSwappedInBeforeTheLockIsSeen)
{
    TempDir t;
    const fs::path dir = fs::canonical(t.path);
    fs::copy_file(Series, dir / "in.kov");
    fs::copy_file(Series, dir / "out.kov");
    fs::copy_file(Series, dir / "other.kov");
    const std::string other = slurp(dir / "other.kov");
    const std::string env = std::string("LD_PRELOAD=") + MORV_FAULT_SHIM +
                            " MORV_FAULT_SWAP=" + (dir / "other.kov").string() +
                            " MORV_FAULT_SWAP_TARGET=" + (dir / "out.kov").string() +
                            " MORV_FAULT_COUNT=" + (dir / "count.txt").string();
    const RunResult r = run_env(dir, env, "-omod n in.kov out.kov 1 3 1");
    if (!fs::exists(dir / "count.txt"))
        GTEST_SKIP() << "the fault shim cannot be preloaded in this build";
    ASSERT_FALSE(fs::exists(dir / "other.kov")) << "the shim did not swap the file in\n" << r.out;
    EXPECT_NE(r.exit, 0) << r.out;
    EXPECT_NE(r.out.find("out.kov: File is being written by another process"), std::string::npos)
        << r.out;
    EXPECT_EQ(slurp(dir / "out.kov"), other);
}

// A failure while the arguments are read is what the run reports, even when closing the
// input opened for the defaults fails after it.
TEST(SafeWrite, FailingCloseAfterAFailureKeepsTheFirstCause)
{
    TempDir t;
    fs::copy_file(Series, t.path / "in.kov");
    const std::string args = "in.kov out.kov 'nosuchfunction(1)'";
    const RunResult plain = run_env(t.path, "", args);
    ASSERT_NE(plain.exit, 0) << plain.out;
    const auto status_line = [](const std::string& out) {
        const auto at = out.rfind("Status = ");
        return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
    };
    ASSERT_FALSE(status_line(plain.out).empty()) << plain.out;
    const std::string env =
        std::string("LD_PRELOAD=") + MORV_FAULT_SHIM +
        " MORV_FAULT_FCLOSE=fail MORV_FAULT_COUNT=" + (t.path / "count.txt").string();
    const RunResult failing = run_env(t.path, env, args);
    if (!fs::exists(t.path / "count.txt"))
        GTEST_SKIP() << "the fault shim cannot be preloaded in this build";
    EXPECT_EQ(failing.exit, plain.exit) << failing.out;
    EXPECT_EQ(status_line(failing.out), status_line(plain.out)) << failing.out;
}

} // namespace
