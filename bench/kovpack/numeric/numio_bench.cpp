// Per-pixel evaluation of compiled expressions over a 4-megapixel image, side by side with
// the same expressions in an established bytecode expression library when it is installed.
#include "numio.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#ifdef MORV_HAVE_MUPARSER
#include <muParser.h>
#endif

namespace {

constexpr std::size_t Pixels = 2048 * 2048;

// Each benchmark gets its name from the numio text and the other library gets the same formula, so
// the two rows of a pair can be read side by side.
struct Expression {
    const char* numio; // with the variable written _x
    const char* other; // the same with the variable written x
};

// There are three shapes: pure arithmetic, a function call times the variable, and a conditional
// with a function in one branch.
constexpr Expression expressions[] = {
    {"2*_x+1", "2*x+1"},
    {"log10(_x)*_x", "log10(x)*x"},
    {"_x>0?sqrt(_x):0", "x>0?sqrt(x):0"},
};

// Positive pixel values (log10 needs them), with the conditional seeing both branches.
const std::vector<float>& image()
{
    // The lambda runs once, on the first call, and every benchmark reads that same vector. The
    // fixed seed 7 gives the same pixels on every run, so results can be compared between runs.
    static const std::vector<float> pixels = [] {
        std::vector<float> v(Pixels);
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> value(0.5f, 1000.0f);
        for (float& p : v) p = value(rng);
        return v;
    }();
    return pixels;
}

void BM_num_runprog(benchmark::State& state, const char* text)
{
    int err = 0;
    // The text is compiled once, before the timed loop, so only evaluation is measured. A failed
    // compile returns before the loop and leaves nothing to free.
    NumProg* program = num_str2prog("bench", text, nullptr, &err, 1, "x");
    if (program == nullptr) {
        state.SkipWithError("expression does not compile");
        return;
    }
    const std::vector<float>& in = image();
    std::vector<float> out(in.size());
    for (auto _ : state) {
        for (std::size_t i = 0; i < in.size(); ++i)
            out[i] = static_cast<float>(num_runprog(program, &err, double(in[i])));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // A failed evaluation marks the whole benchmark as an error instead of stopping the loop
    // early.
    if (err != NumSuccess) state.SkipWithError("evaluation failed");
    state.SetItemsProcessed(state.iterations() * static_cast<long>(in.size()));
    // The program is freed only on this path; the early return above never allocated one.
    numprog_free(program);
}

#ifdef MORV_HAVE_MUPARSER
void BM_muparser(benchmark::State& state, const char* text)
{
    mu::Parser parser;
    // DefineVar binds the parser to x's address, so each write to x in the loop changes the value
    // the next Eval sees.
    double x = 1.0;
    const std::vector<float>& in = image();
    std::vector<float> out(in.size());
    try {
        parser.DefineVar("x", &x);
        parser.SetExpr(text);
        parser.Eval(); // the first evaluation builds the bytecode
        for (auto _ : state) {
            for (std::size_t i = 0; i < in.size(); ++i) {
                x = in[i];
                out[i] = static_cast<float>(parser.Eval());
            }
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
    } catch (const mu::Parser::exception_type& e) {
        // The return skips SetItemsProcessed, so a failed expression reports no throughput.
        state.SkipWithError("muparser failed");
        return;
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long>(in.size()));
}
#endif

// Each expression gives a "num_runprog/" benchmark and, when that library is built in, a
// "muparser/" twin. Both are set to milliseconds like the other benchmarks.
int register_all()
{
    for (const Expression& e : expressions) {
        benchmark::RegisterBenchmark((std::string("num_runprog/") + e.numio).c_str(),
                                     BM_num_runprog, e.numio)
            ->Unit(benchmark::kMillisecond);
#ifdef MORV_HAVE_MUPARSER
        benchmark::RegisterBenchmark((std::string("muparser/") + e.other).c_str(), BM_muparser,
                                     e.other)
            ->Unit(benchmark::kMillisecond);
#endif
    }
    return 0;
}
// Initialising this constant runs register_all during static initialisation, so the benchmarks are
// registered before BENCHMARK_MAIN's main runs them.
const int registered = register_all();

} // namespace

BENCHMARK_MAIN();
