/*
 * Tests how InitOptions fills a CommandBlock and its ImageBlocks, and how Def*Option calls claim
 * free command slots. The Options fixture runs InitOptions before each test, so every test sees
 * fresh tables: 122 command descriptors and 32 image descriptors, with slot 0 of each counting the
 * rest in npar. Each definition is first checked by CheckOptionDuplication, which refuses reserved
 * selectors and codes already in use. A refused or out-of-range definition ends the process. Death
 * tests catch that by moving standard output to standard error in the child.
 */
#include "MorvOption.h"

#include "ipol.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <span>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A command block with two image blocks after InitOptions.
struct Options : testing::Test {
    // Command block that InitOptions fills; gtest builds the fixture anew for each test, so no
    // test sees another's definitions.
    CommandBlock cb;
    // Passed to InitOptions as a span; its two entries become cb.ImgBlkLen and cb.ib points at
    // them.
    std::array<ImageBlock, 2> ib;
    // MainHelp becomes "help" and the fourth argument, 1, shows up as cb.RejectNum, as the
    // defaults test checks.
    void SetUp() override { InitOptions("help", "version", nullptr, 1, &cb, ib); }
    // Copies the code through data(), so the string ends at the fixed array's terminating null and
    // compares with == against literals; no is not checked against the table size.
    std::string code(int no) const { return cb.co[static_cast<std::size_t>(no)].code.data(); }
};

struct Entry {
    int no;
    const char* code;
    int ptyp, npar;
};

// Checks only the listed slots and indexes the table without bounds checks, so each caller asserts
// the table size first.
void expect_entries(const std::vector<OptionDescriptor>& table, std::span<const Entry> cases)
{
    for (const Entry& c : cases) {
        SCOPED_TRACE(c.no);
        const OptionDescriptor& d = table[static_cast<std::size_t>(c.no)];
        EXPECT_STREQ(d.code.data(), c.code);
        EXPECT_EQ(d.ptyp, c.ptyp);
        EXPECT_EQ(d.npar, c.npar);
    }
}

} // namespace

TEST_F(Options, CommandTableHasItsNumbering)
{
    // Asserted rather than expected: a shorter table would make the indexing below read out of
    // range.
    ASSERT_EQ(cb.co.size(), 122u);
    EXPECT_STREQ(cb.co[0].code.data(), "Cmd");
    // Slot 0 holds no option; its npar counts the 121 slots after it.
    EXPECT_EQ(cb.co[0].npar, 121);
    // Empty codes are free slots for Def*Option: the definitions test puts float options from 21
    // to 50, integer options from 81, line options from 101 and flag options from 111 to 120,
    // while slot 121 has type and count 0.
    const Entry cases[] = {
        {1, "test", 1, 0}, {2, "h", 1, 0},     {4, "shft", 6, 2},  {5, "rsys", 8, 1},
        {6, "usys", 8, 1}, {12, "type", 3, 1}, {17, "pmin", 5, 1}, {20, "cori", 1, 0},
        {21, "", 5, 1},    {50, "", 5, 1},     {51, "", 6, 1},     {80, "", 6, 1},
        {81, "", 3, 1},    {91, "", 4, 1},     {101, "", 2, 1},    {111, "", 1, 0},
        {120, "", 1, 0},   {121, "", 0, 0},
    };
    expect_entries(cb.co, cases);
}

TEST_F(Options, ImageTableHasItsNumbering)
{
    // The image table ends the same way: 31 counted slots after slot 0, the last with an empty
    // code and zeros.
    ASSERT_EQ(cb.io.size(), 32u);
    EXPECT_EQ(cb.io[0].npar, 31);
    const Entry cases[] = {
        {1, "mod", 7, 1},   {2, "nam", 2, 1},    {13, "bin", 4, 2}, {14, "ave", 1, 0},
        {17, "time", 2, 1}, {18, "dim", 4, 2},   {27, "rot", 6, 3}, {28, "ori", 4, 1},
        {29, "pro", 9, 1},  {30, "axis", 10, 2}, {31, "", 0, 0},
    };
    expect_entries(cb.io, cases);
}

TEST_F(Options, BlocksStartWithDefaultsAndNothingSet)
{
    EXPECT_STREQ(cb.MainHelp, "help");
    EXPECT_EQ(cb.ImgBlkLen, 2);
    EXPECT_EQ(cb.ib, ib.data());
    EXPECT_EQ(cb.RejectNum, 1);
    EXPECT_EQ(cb.infile, stdin);
    EXPECT_EQ(cb.Prompt.V, 1);
    EXPECT_EQ(cb.RSys.V, 2);
    EXPECT_EQ(cb.USys.V, 2);
    EXPECT_EQ(cb.OutputCompression.V, 1);
    EXPECT_EQ(cb.Add.V, 1);
    EXPECT_FLOAT_EQ(cb.IPMin.V, 0.5f);
    EXPECT_EQ(cb.Shift[0].V, "2.0");
    EXPECT_EQ(cb.Shift[2].V, "0.0");
    for (const IO_long& f : {cb.Help, cb.Prompt, cb.RSys, cb.USys, cb.Add, cb.Flg[9], cb.Num[0]})
        EXPECT_EQ(f.I, 0);

    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        const ImageBlock& b = ib[static_cast<std::size_t>(k)];
        // blkno follows the block's position in the span, starting at 0.
        EXPECT_EQ(b.blkno, k);
        EXPECT_EQ(b.Stream, -1);
        EXPECT_EQ(b.Name.V, "datafile.kov");
        EXPECT_EQ(b.OpenMode.V, IO_ImageProtect);
        EXPECT_EQ(b.MinClip.V, "-inf");
        EXPECT_EQ(b.DDummy.V, "0.5");
        EXPECT_EQ(b.WaveLength.V, "1e-10");
        EXPECT_EQ(b.Ave.V, 1);
        EXPECT_EQ(b.Dim[0].V, "2");
        EXPECT_EQ(b.Dim[1].V, "1");
        EXPECT_EQ(b.Gnaw[1].V, "0");
        EXPECT_EQ(b.DetRot[0].V, "3");
        EXPECT_EQ(b.DetRot[3].V, "0");
        EXPECT_EQ(b.AxisType[0].V, 0);
        EXPECT_EQ(b.AxisType[2].V, 1);
        EXPECT_EQ(b.Projection.V, 1);
        // Checks the flags of five fields of different types in one expectation through their sum.
        EXPECT_EQ(b.Name.I + b.OpenMode.I + b.Dim[1].I + b.Dummy.I + b.AxisType[1].I, 0);
    }
}

TEST(MorvOption, IPMinStartsAtTheInterpolationMinimum)
{
    // The value Ipolmin returns is kept and passed back at the end, so the 0.25 set for this test
    // does not reach later tests; InitOptions copies it into IPMin with the flag left at 0.
    const float before = Ipolmin(-1.0f);
    Ipolmin(0.25f);
    CommandBlock cb;
    // An empty span gives a command block with no image blocks.
    InitOptions("h", "v", nullptr, 0, &cb, {});
    Ipolmin(before);
    EXPECT_FLOAT_EQ(cb.IPMin.V, 0.25f);
    EXPECT_EQ(cb.IPMin.I, 0);
}

TEST(MorvOption, ProgramWithoutImageBlocks)
{
    CommandBlock cb;
    InitOptions("h", "v", nullptr, 0, &cb, {});
    EXPECT_EQ(cb.ImgBlkLen, 0);
    // The image option table is built in full even when no image block uses it.
    EXPECT_EQ(cb.io.size(), 32u);
}

TEST_F(Options, CheckOptionDuplicationRefusesSelectorsAndUsedCodes)
{
    struct Case {
        const char* name;
        int dup;
    };
    // Matching ignores case and compares at most the first four letters of a name: shftx and SHFT
    // hit shft and h hits h, but hx and cor miss because they differ from h and cori; out and in
    // are refused as selectors.
    const Case cases[] = {
        {"out", 1}, {"in", 1}, {"shft", 1}, {"shftx", 1}, {"SHFT", 1},
        {"h", 1},   {"hx", 0}, {"foo", 0},  {"cor", 0},   {"Out", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CheckOptionDuplication(&cb, c.name), c.dup);
    }
}

TEST_F(Options, DefinitionsFillTheirSlotsInLowerCase)
{
    DefFloatOption(&cb, "Fact", 29);
    DefFloatOption(&cb, "first", 0);
    DefFlgOption(&cb, "mean", 9);
    DefLineOption(&cb, "labelx", 0);
    DefIntOption(&cb, "num", 3);
    EXPECT_EQ(code(50), "fact");
    EXPECT_EQ(code(21), "firs");
    EXPECT_EQ(code(120), "mean");
    EXPECT_EQ(cb.co[120].ptyp, IO_TypeFlag);
    EXPECT_EQ(cb.co[120].npar, 0);
    EXPECT_EQ(code(101), "labe");
    EXPECT_EQ(cb.co[101].ptyp, IO_TypeLine);
    EXPECT_EQ(code(84), "num");
    EXPECT_EQ(cb.co[84].ptyp, IO_TypeLong);
    EXPECT_EQ(cb.co[84].npar, 1);
    // A defined code is taken.
    EXPECT_EQ(CheckOptionDuplication(&cb, "labelling"), 1);
}

namespace {
// The messages go to standard output; the child sends it to standard error so
// that the death test can match them.
void to_stderr()
{
    // Flushes what stdout has buffered before dup2 points descriptor 1 at standard error, so
    // earlier text is not carried over and only later writes reach the stream EXPECT_EXIT matches.
    std::fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
}
} // namespace

TEST_F(Options, BadDefinitionsEndTheProcessWithTheirMessage)
{
    // The comma expression runs in the child: first the redirection, then the definition, which
    // must exit with code 255 after printing the message.
    EXPECT_EXIT((to_stderr(), DefFlgOption(&cb, "out", 0)), testing::ExitedWithCode(255),
                "ERROR: Option duplicated or reserved: -out\n");
    EXPECT_EXIT((to_stderr(), DefFlgOption(&cb, "shftx", 0)), testing::ExitedWithCode(255),
                "ERROR: Option duplicated or reserved: -shftx\n");
    // Float numbers run from 0 to 29, so 30 and -1 both fail; the integer, line and flag groups
    // take 0 to 9, so 10 fails for each.
    EXPECT_EXIT((to_stderr(), DefFloatOption(&cb, "far", 30)), testing::ExitedWithCode(255),
                "ERROR: Option definition failed: far, argopt_no = 30 \n");
    EXPECT_EXIT((to_stderr(), DefFloatOption(&cb, "far", -1)), testing::ExitedWithCode(255),
                "ERROR: Option definition failed: far, argopt_no = -1 \n");
    EXPECT_EXIT((to_stderr(), DefIntOption(&cb, "cnt", 10)), testing::ExitedWithCode(255),
                "numopt_no = 10 ");
    EXPECT_EXIT((to_stderr(), DefLineOption(&cb, "lbl", 10)), testing::ExitedWithCode(255),
                "linopt_no = 10 ");
    EXPECT_EXIT((to_stderr(), DefFlgOption(&cb, "flag", 10)), testing::ExitedWithCode(255),
                "flgopt_no = 10 ");
}

TEST(MorvOption, ShortTablesEndTheProcess)
{
    // Each array is one entry shorter than the tables InitOptions builds, 122 and 32; both calls
    // print their message and exit with code 0.
    std::array<OptionDescriptor, 121> co;
    std::array<OptionDescriptor, 31> io;
    EXPECT_EXIT((to_stderr(), InitCommandOptions(co)), testing::ExitedWithCode(0),
                "ERROR: Command option array too short");
    EXPECT_EXIT((to_stderr(), InitImageOptions(io)), testing::ExitedWithCode(0),
                "ERROR: Image option array too short");
}

TEST(MorvOption, IOCutKeepsAtMost255Characters)
{
    IO_line l;
    // A 300-character value is cut to 255 characters; a shorter one is kept whole.
    IO_cut(l.V, std::string(300, 'x'));
    EXPECT_EQ(l.V.size(), 255u);
    IO_cut(l.V, "short");
    EXPECT_EQ(l.V, "short");
}
