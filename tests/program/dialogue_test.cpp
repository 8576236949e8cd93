// The argument dialogue of a whole run, answered through standard input.
#include "program_support.h"

#include <string>

namespace {

using namespace program_test;

TEST(Dialogue, PromptedRunTakesAnswersSkipsAndRecordsItsHistory)
{
    TempDir tmp;
    write_input(tmp.path / "in.kov", {{"Dummy", "-1"}}, {2, 4, 3}, 3);
    // Input and output names, first image 2, last image skipped, increment by
    // default, output dummy -5, both dimensions left empty.
    const Outcome r = run_in(tmp.path, "", "in.kov\nout.kov\n2\n...\n\n-5\n\n\n");
    ASSERT_EQ(r.status, 0) << r.err;

    const std::string usage = "Usage: morv_log [options] \n"
                              "                <i1nam> <onam> <i1fst> <i1lst> <i1inc> \n"
                              "                <odum> <odim1> <odim2> \n"
                              "    Calculation of the logarithm (base 10)\n";
    EXPECT_EQ(r.out.rfind(usage, 0), 0u) << r.out;
    for (const char* text : {"Input sequence 1 [input.kov] : ", "Output sequence [output.kov] : ",
                             "First image of input sequence 1 [1] : ",
                             "Last image of input sequence 1 [3] : ... skipped\n",
                             "Increment of input sequence 1 [1] : ", "Output dummy, e.g. -1 : ",
                             "Output dimension 1, e.g. 4 : ... skipped\n",
                             "Output dimension 2, e.g. 3 : ... skipped\n",
                             "first image        : 2\n", "output dummy       : -5\n"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << " not in\n" << r.out;
    // A skipped last image is not summarised; the run goes on to the file's last.
    EXPECT_EQ(r.out.find("last image"), std::string::npos);

    const fs::path out = tmp.path / "out.kov";
    EXPECT_EQ(header_line(out, 1, "Dummy"), "");
    for (long n : {2, 3}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(header_line(out, n, "Dummy"), "-5");
        // Skipped answers stand as "..." where later answers follow them.
        EXPECT_EQ(header_line(out, n, "History-1"), "morv_log in.kov out.kov 2 ... 1 -5 ... ...");
    }
}

TEST(Dialogue, TerminatorAbortsWithoutWriting)
{
    TempDir tmp;
    write_input(tmp.path / "in.kov", {{"Dummy", "-1"}});
    for (const char* word : {"$exi", "$EOD", "\\\\"}) {
        SCOPED_TRACE(word);
        const Outcome r = run_in(tmp.path, "", std::string("in.kov\nout.kov\n1\n") + word + "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Status = 1 -- Abort: Input aborted\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("ROUTINE  : argv_long\n"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(tmp.path / "out.kov"));
    }
}

} // namespace
