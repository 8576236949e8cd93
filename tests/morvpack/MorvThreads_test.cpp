#include "MorvThreads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Every death test of this program runs its statement in a new run of the program, not in a
// fork of it: once a test has started the worker threads, a forked child would wait at its exit
// for threads it does not have.
class ThreadsafeDeathTests : public testing::Environment {
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
[[maybe_unused]] testing::Environment* const threadsafe_death_tests =
    testing::AddGlobalTestEnvironment(new ThreadsafeDeathTests);

} // namespace

// Every row of the range is given to exactly one share, in consecutive parts,
// with a worker number below the thread count; ranges shorter than the number
// of threads, empty ones and repeated jobs included.
TEST(MorvThreads, SharesCoverEveryRowOnce)
{
    // More workers than most machines have cores, so that some find no rows
    // (read once per process; ctest runs each test in its own).
    setenv("MORV_THREADS", "3", 0);
    for (const long rows : {1000L, 0L, 1L, 2L, 3L, 5L}) {
        for (int repeat = 0; repeat < 3; ++repeat) {
            SCOPED_TRACE(rows);
            const long first = 7;
            std::vector<std::atomic<int>> seen(static_cast<std::size_t>(rows));
            std::atomic<int> bad_worker{0};
            morv_parallel_rows(first, first + rows, [&](long r0, long r1, int worker) {
                if (worker < 0 || worker >= morv_threads() || r0 < first || r1 > first + rows)
                    ++bad_worker;
                for (long r = r0; r < r1; ++r) ++seen[std::size_t(r - first)];
            });
            EXPECT_EQ(bad_worker.load(), 0);
            for (long r = 0; r < rows; ++r) ASSERT_EQ(seen[std::size_t(r)].load(), 1) << r;
        }
    }
    EXPECT_GE(morv_threads(), 1);
}

// MORV_THREADS is taken from 1 to 256; anything else means every core. Read once per process,
// so each value is tried in a process of its own.
TEST(MorvThreads, EnvironmentIsTakenWithinItsBounds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const int every_core = int(std::min(cores, 256u));
    const struct {
        const char* value;
        int want;
    } cases[] = {{"1", 1},          {"256", 256},       {"257", every_core},
                 {"0", every_core}, {"-3", every_core}, {"4x", every_core}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EXIT(
            {
                setenv("MORV_THREADS", c.value, 1);
                std::exit(morv_threads() == c.want ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
}
