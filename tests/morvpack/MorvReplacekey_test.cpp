#include "MorvReplacekey.h"

#include "MorvError.h"
#include "kovio.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

// keys.kov: image 1 holds Dummy = -1, Pair = "1.5 2.5", Gaps = "a  b", Tabbed =
// "x<tab>y", Name = "Pair", Self = "Self", Two = 2 and a key of 64 letters K
// with value 64;
// image 2 holds Dummy = -2; the variance block of image 1 holds Dummy = -3.
const std::string Fixture = std::string(MORV_TEST_DATA) + "/replacekey/keys.kov";

// Three blocks as the image loop leaves them: output block 0, input blocks 1
// and 2 reading images 1 and 2 of the fixture.
struct MorvReplacekey : testing::Test {
    CommandBlock cb;
    std::array<ImageBlock, 3> ib;
    std::array<long, 3> Num{7, 1, 2};
    int stream = -1;

    void SetUp() override
    {
        InitOptions("help", "version", nullptr, 1, &cb, ib);
        int err = 0, status = 0;
        stream = kov_open_data_file(Fixture.c_str(), "read", &err, &status);
        ASSERT_GE(stream, 0) << kov_report_data_error(err);
        for (int b = 1; b <= 2; ++b) {
            ib[b].Stream = stream;
            ib[b].StreamOpenMode = IO_Old | IO_FileProtect;
        }
        ib[0].FileNumber = 4;
        ib[0].LoopNumber = 5;
        ib[0].FileName = "out/sub/o_004.kov";
        ib[1].FileNumber = 14;
        ib[1].LoopNumber = 15;
        ib[1].Memory.V = 1;
        ib[1].FileName = "in/keys.kov";
        cb.Cycles = 3;
    }
    void TearDown() override
    {
        int err = 0, status = 0;
        kov_close_data_file(stream, &err, &status);
    }

    std::string expand(const std::string& text, long npar = 0, int blkno = 0,
                       std::size_t buflen = IO_len, std::span<const long> num = {})
    {
        std::vector<char> buffer(buflen, '#');
        int status = Failed;
        const char* r = replacekey(buffer, text.c_str(), npar, &cb, ib, num.empty() ? Num : num,
                                   blkno, &status);
        EXPECT_EQ(status, Success);
        return r ? std::string(r) : std::string("<none>");
    }
};

struct Case {
    const char* text;
    long npar;
    int blkno;
    const char* expected;
};

void check(MorvReplacekey& t, std::span<const Case> cases)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(t.expand(c.text, c.npar, c.blkno), c.expected);
    }
}

} // namespace

TEST_F(MorvReplacekey, HeaderKeysAreReadFromTheSelectedInputBlock)
{
    const Case cases[] = {
        {"[Dummy]", 0, 0, "-1"}, // the output block reads its first input
        {"[Dummy]", 0, 2, "-2"},
        {"[Dummy,2]", 0, 0, "-2"},
        {"[Dummy,0]", 0, 2, "-1"},
        {"[Dummy,-5]", 0, 2, "-1"},
        {"[Dummy,99]", 0, 0, "-2"},
        {"[Dummy, 1 + 1 ]", 0, 0, "-2"},
        {"[Dummy,4294967298]", 0, 0, "-2"}, // 2 after the cut to 32 bits
        {"[Dummy,nonsense]", 0, 2, "-2"},   // a field that does not evaluate
        {"[Dummy,]", 0, 2, "-2"},
        {"[Dummy,2,0,ignored,[NoSuchKey]]", 0, 0, "-2"},
        {"x[Dummy]*[Dummy,2]+[Two]", 0, 0, "x-1*-2+2"},
        {"no references", 0, 0, "no references"},
    };
    check(*this, cases);
}

TEST_F(MorvReplacekey, DataChainAndImageNumberComeFromTheBlock)
{
    ib[1].Memory.V = -1;
    EXPECT_EQ(expand("[Dummy]"), "-3");
    ib[1].Memory.V = 1;
    const std::array<long, 3> second{1, 2, 2};
    EXPECT_EQ(expand("[Dummy,1]", 0, 0, IO_len, second), "-2");
}

TEST_F(MorvReplacekey, SpecialKeysNeedNoHeader)
{
    const Case cases[] = {
        {"[FNUM]", 0, 0, "4"},
        {"[FNUM,1]", 0, 0, "14"},
        {"[LNUM]", 0, 1, "15"},
        {"[LNUM,0]", 0, 1, "5"},
        {"[INUM]", 0, 0, "7"},
        {"[INUM,2]", 0, 0, "2"},
        {"[MNUM,1]", 0, 0, "1"},
        {"[CYCLES]", 0, 2, "3"},
        {"[FNAME]", 0, 0, "out/sub/o_004.kov"},
        {"[FPATH]", 0, 0, "out/sub/"},
        {"[FPATH,1]", 0, 0, "in/"},
        {"[FNUMBER,1]", 0, 0, "14"}, // matched on the leading letters
        {"[FNAMEX]", 0, 1, "in/keys.kov"},
        {"[FNUM,99]", 0, 0, "0"}, // the last block, never set
    };
    ib[2].FileNumber = 0;
    check(*this, cases);
    // Without an image-number list every block is at image 1.
    std::vector<char> buffer(32);
    int status = Failed;
    replacekey(buffer, "[INUM,2]", 0, &cb, ib, {}, 0, &status);
    EXPECT_STREQ(buffer.data(), "1");
}

TEST_F(MorvReplacekey, ParameterSelectsAWord)
{
    const Case cases[] = {
        {"[Pair]", 1, 0, "1.5"},         {"[Pair,1,2]", 1, 0, "2.5"},
        {"[Pair,1,0]", 1, 0, "1.5 2.5"}, {"[Pair]", 0, 0, "1.5 2.5"},
        {"[Pair,1,3]", 0, 0, ""},        {"[Pair,1,-1]", 1, 0, "1.5 2.5"},
        {"[Gaps,1,2]", 0, 0, ""}, // every blank separates
        {"[Gaps,1,3]", 0, 0, "b"},       {"[Tabbed,1,2]", 0, 0, "y"},
        {"[FNAME,0,2]", 0, 0, ""},       {"<[Pair,,2]>", 0, 0, "<2.5>"},
    };
    check(*this, cases);
}

TEST_F(MorvReplacekey, NestedReferencesAreExpandedFirst)
{
    const Case cases[] = {
        {"[[Name]]", 1, 0, "1.5"},                // key name from a value
        {"[[Name],1,[Two]]", 0, 0, "2.5"},        // parameter from a value
        {"[Dummy,[Two]]", 0, 0, "-2"},            // block from a value
        {"[Dummy,[INUM,2]]", 0, 0, "-2"},         // block from a special key
        {"[P[Name,1,0]]", 0, 0, "[P[Name,1,0]]"}, // "PPair" does not exist
        {"[[[[Name]]]]", 0, 0, "[[[[Name]]]]"},   // "1.5 2.5" is no key
    };
    check(*this, cases);
}

TEST_F(MorvReplacekey, UnreadableKeysStayAsWritten)
{
    const Case cases[] = {
        {"[NoSuchKey]+1", 0, 0, "[NoSuchKey]+1"},
        {"[NoSuchKey,2,1]", 0, 0, "[NoSuchKey,2,1]"},
        {"[Dummy]+[NoSuchKey]", 0, 0, "-1+[NoSuchKey]"},
        {"[]", 0, 0, "[]"},
        {"[NoSuchKey", 0, 0, "[NoSuchKey"}, // unterminated: up to the end
        {"[Dummy", 0, 0, "-1"},
        {"]Dummy]", 0, 0, "]Dummy]"},
    };
    check(*this, cases);

    // A dummy file and a file neither read nor written have no header.
    ib[1].StreamOpenMode = IO_Dummy;
    EXPECT_EQ(expand("[Dummy]"), "[Dummy]");
    ib[1].StreamOpenMode = IO_DontReadWrite;
    EXPECT_EQ(expand("[Dummy] [FNUM,1]"), "[Dummy] 14");
    ib[1].StreamOpenMode = 0;
    ib[1].Stream = -1;
    EXPECT_EQ(expand("[Dummy]"), "[Dummy]");
}

TEST_F(MorvReplacekey, WithoutBlocksTheTextIsCopied)
{
    std::vector<char> buffer(8);
    int status = Failed;
    EXPECT_STREQ(replacekey(buffer, "[Dummy]+[FNUM]", 0, nullptr, ib, Num, 0, &status), "[Dummy]");
    EXPECT_EQ(status, Success);
    EXPECT_STREQ(replacekey(buffer, "[FNUM]", 0, &cb, {}, Num, 0, &status), "[FNUM]");
    EXPECT_STREQ(replacekey(buffer, nullptr, 0, &cb, ib, Num, 0, &status), "");

    // Only the output block: header keys have no input block to come from.
    cb.ImgBlkLen = 1;
    EXPECT_EQ(expand("[Dummy,1][FNUM,1]"), "[Dummy,1]4");
    cb.ImgBlkLen = 0;
    EXPECT_EQ(expand("[FNUM][CYCLES]"), "[FNUM]3");
}

TEST_F(MorvReplacekey, ResultsAreCutToTheBuffer)
{
    const std::string longtext(300, 'a');
    EXPECT_EQ(expand(longtext), longtext.substr(0, IO_len - 1));
    EXPECT_EQ(expand("[Pair]", 0, 0, 4), "1.5");
    EXPECT_EQ(expand("ab[Pair]cd", 0, 0, 6), "ab1.5");
    EXPECT_EQ(expand("[NoSuchKey]", 0, 0, 5), "[NoS");
    EXPECT_EQ(expand("[Pair]", 0, 0, 1), "");
    std::vector<char> none;
    int status = Failed;
    EXPECT_EQ(replacekey(none, "[Pair]", 0, &cb, ib, Num, 0, &status), nullptr);
    EXPECT_EQ(status, Success);
}

TEST_F(MorvReplacekey, FieldsAreCutToTheirLength)
{
    // Key names hold 64 characters: the 65th K is dropped, so the key exists.
    EXPECT_EQ(expand("[" + std::string(70, 'K') + "]"), "64");
    // A key built by nested references is cut as well.
    EXPECT_EQ(expand("[" + std::string(60, 'K') + "[Two]KKKKKKKK" + "]"),
              "[" + std::string(60, 'K') + "[Two]KKKKKKKK" + "]");
    EXPECT_EQ(expand("[" + std::string(64, 'K') + "[Name]]"), "64");
    // Block texts hold 512 characters: "+1" beyond them does not count.
    EXPECT_EQ(expand("[Dummy,1" + std::string(600, ' ') + "+1]"), "-1");
    EXPECT_EQ(expand("[Dummy,1" + std::string(500, ' ') + "+1]"), "-2");
}

TEST_F(MorvReplacekey, DeepNestingIsCopiedAsWritten)
{
    // Self = "Self": every level gives the next one its key, up to the
    // nesting bound; beyond it the inner reference stays as written, and so
    // does everything around it.
    auto nested = [](int levels) {
        return std::string(levels, '[') + "Self" + std::string(levels, ']');
    };
    EXPECT_EQ(expand(nested(ReplacekeyMaxLevel)), "Self");
    EXPECT_EQ(expand(nested(ReplacekeyMaxLevel + 1)), nested(ReplacekeyMaxLevel + 1));
    // Hostile texts: nothing but brackets, or brackets never closed.
    const std::string open(100000, '[');
    EXPECT_EQ(expand(open, 0, 0, 4096), open.substr(0, 4095));
    std::string mixed;
    for (int i = 0; i < 20000; ++i) mixed += "[[Name],";
    // Only the outermost key "Pair" survives; every inner level is unreadable.
    EXPECT_EQ(expand(mixed, 0, 0, 64), "1.5 2.5");
}

TEST_F(MorvReplacekey, KeyValuesEvaluateTheFirstWord)
{
    int status = Failed;
    EXPECT_EQ(longkeyvalue("[Two] * 3 # six", &cb, ib, Num, 0, &status), 6);
    EXPECT_EQ(status, Success);
    EXPECT_EQ(floatkeyvalue("[Pair]", &cb, ib, Num, 0, &status), 1.5f);
    EXPECT_EQ(status, Success);
    EXPECT_EQ(doublekeyvalue("[Pair,1,2]*2", &cb, ib, Num, 0, &status), 5.0);
    EXPECT_EQ(doublekeyvalue("[Dummy,2]", &cb, ib, Num, 1, &status), -2.0);
    EXPECT_EQ(longkeyvalue("[FNUM,1]+[CYCLES]", &cb, ib, Num, 0, &status), 17);

    SetMorvError("Test", "KeyValuesEvaluateTheFirstWord", nullptr);
    EXPECT_EQ(floatkeyvalue("[NoSuchKey]+1", &cb, ib, Num, 0, &status), 0.0f);
    EXPECT_EQ(status, NoFloatNumber);
    EXPECT_EQ(MorvErrorBlock().Message.value_or(""), "[NoSuchKey]+1");
    EXPECT_EQ(longkeyvalue("[Pair,1,0]", &cb, ib, Num, 0, &status), 0);
    EXPECT_NE(status, Success);
    EXPECT_EQ(MorvErrorBlock().Message.value_or(""), "1.5 2.5");
}

TEST_F(MorvReplacekey, TestLevelsPrintTheSteps)
{
    std::vector<char> buffer(64);
    int status = Failed;
    cb.TestBit = 1;
    testing::internal::CaptureStdout();
    linekeyvalue(buffer, "[Pair]!", 0, &cb, ib, Num, 0, &status);
    floatkeyvalue("[Dummy]", &cb, ib, Num, 0, &status);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "linekeyvalue: string=[Pair]!, npar=0, value=1.5 2.5!\n"
              "floatkeyvalue: string=[Dummy], line=-1, value=-1\n");

    cb.TestBit = 3;
    testing::internal::CaptureStdout();
    replacekey(buffer, "[No,2]", 1, &cb, ib, Num, 0, &status);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " -- replacekey\n"
              " -- spkey (level = 1)\n"
              "    in = \"No,2]\"\n"
              "    in spkey: key = No, isblock = 2, ihblock = 2, ipar = 1\n"
              "    in spkey: key cannot be read from file (block=2)\n"
              "              stream=" +
                  std::to_string(stream) +
                  ", DataNumber=2, DataChain=1, key=No\n"
                  "    next = \"\"\n"
                  " -- replacekey: value = [No,2]\n");
}
