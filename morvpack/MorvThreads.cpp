/*
 * Runs a row range in parallel. morv_parallel_rows cuts [first, last) into contiguous parts,
 * publishes the job in a pool whose workers are started on demand, runs part 0 in the caller and
 * waits until every worker has reported. Workers wake on a generation counter, compute their own
 * bounds from the shared job fields, and count down pending under the pool lock. The jobs mutex
 * lets only one job use the pool at a time, and the pool's destructor stops and joins the workers.
 */
#include "MorvThreads.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int MaxThreads = 256;

int threads_from_environment()
{
    if (const char* e = std::getenv("MORV_THREADS")) {
        char* end = nullptr;
        const long n = std::strtol(e, &end, 10);
        // Only a whole string in 1..256 is taken, so "4x" or "0" falls back to the core count.
        if (end != e && *end == '\0' && n >= 1 && n <= MaxThreads) return int(n);
    }
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency gives 0 when it cannot tell; one thread is used then.
    return cores == 0 ? 1 : int(std::min<unsigned>(cores, MaxThreads));
}

// The workers wait for a job; the caller takes share 0 itself. Started at the
// first job, stopped at exit.
struct ThreadPool {
    std::mutex lock;
    std::condition_variable start, done;
    std::vector<std::thread> workers;
    unsigned long generation = 0;
    int pending = 0;
    bool stop = false;
    // The current job.
    MorvShare share = nullptr;
    void* context = nullptr;
    long first = 0, last = 0;
    int parts = 1;

    ~ThreadPool()
    {
        {
            const std::lock_guard<std::mutex> hold(lock);
            stop = true;
        }
        start.notify_all();
        for (std::thread& t : workers) t.join();
    }

    void run_part(int k) const
    {
        // A pool grown by an earlier, wider job holds more workers than this job has parts; those
        // workers skip the work but still count down pending.
        if (k >= parts) return;
        const long n = last - first;
        // Integer division spreads the remainder: 10 rows in 3 parts give [0,3), [3,6) and [6,10).
        const long r0 = first + n * k / parts, r1 = first + n * (k + 1) / parts;
        if (r0 < r1) share(context, r0, r1, k);
    }

    void work(int k)
    {
        unsigned long seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> hold(lock);
                // Comparing with the last generation run means a spurious wake-up never repeats a
                // job.
                start.wait(hold, [&] { return stop || generation != seen; });
                if (stop) return;
                seen = generation;
            }
            run_part(k);
            {
                const std::lock_guard<std::mutex> hold(lock);
                if (--pending == 0) done.notify_one();
            }
        }
    }
};

struct ThreadsModule {
    int count = 0;   // 0: not read yet
    std::mutex jobs; // one job at a time
    ThreadPool pool;
};
ThreadsModule threads;

} // namespace

int morv_threads()
{
    if (threads.count == 0) threads.count = threads_from_environment();
    return threads.count;
}

void morv_parallel_rows(long first, long last, MorvShare share, void* context)
{
    if (last <= first) return;
    const long rows = last - first;
    const int n = int(std::min<long>(morv_threads(), rows));
    if (n <= 1) {
        share(context, first, last, 0);
        return;
    }
    const std::lock_guard<std::mutex> one(threads.jobs);
    ThreadPool& p = threads.pool;
    {
        const std::lock_guard<std::mutex> hold(p.lock);
        try {
            // Workers stay between jobs, so only the missing ones are started, numbered from 1
            // because the caller takes part 0.
            while (int(p.workers.size()) < n - 1) {
                const int k = int(p.workers.size()) + 1;
                p.workers.emplace_back([&p, k] { p.work(k); });
            }
        } catch (const std::exception&) {
            // No more threads to be had: the ones there are share the rows.
        }
        if (p.workers.empty()) {
            share(context, first, last, 0);
            return;
        }
        p.share = share;
        p.context = context;
        p.first = first;
        p.last = last;
        p.parts = std::min(n, int(p.workers.size()) + 1);
        // Every worker wakes on the new generation, so each one must report back, even those with
        // no part.
        p.pending = int(p.workers.size());
        ++p.generation;
    }
    p.start.notify_all();
    p.run_part(0);
    std::unique_lock<std::mutex> hold(p.lock);
    p.done.wait(hold, [&] { return p.pending == 0; });
}
