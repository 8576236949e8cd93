#include "MorvThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <vector>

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
