#include "MorvError.h"
#include "MorvImage.h"
#include "MorvOption.h"

#include "ipol.h"
#include "kovio.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Everything f writes to standard output.
std::string capture_stdout(const std::function<void()>& f)
{
    // Flushing first keeps text already buffered in stdout out of the capture; without it that
    // text would reach the temporary file.
    std::fflush(stdout);
    std::FILE* tmp = std::tmpfile();
    // dup2 swaps the file descriptor under stdout, so a copy of the real descriptor is kept to put
    // it back afterwards.
    const int saved = dup(STDOUT_FILENO);
    dup2(fileno(tmp), STDOUT_FILENO);
    f();
    // Flushes again while still redirected, so whatever f buffered lands in the temporary file and
    // not on the terminal after the restore.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string out;
    // The file position is at its end after the writes, so it is rewound before the bytes are read
    // back one at a time up to EOF.
    std::rewind(tmp);
    for (int c; (c = std::fgetc(tmp)) != EOF;) out += static_cast<char>(c);
    std::fclose(tmp);
    return out;
}

// Puts the interpolation minimum back, since "pmin" changes it for the process.
struct PinIpolmin {
    // Calling Ipolmin with -1 returns the current minimum, the same way the pmin case reads it, so
    // the destructor can restore that value.
    float before = Ipolmin(-1.0f);
    ~PinIpolmin() { Ipolmin(before); }
};

// A command line "prog words..." scanned in a program with blocks 0 to 2.
struct Scan {
    std::vector<std::string> words;
    // Holds pointers into the character buffers of words and ends with a null entry; ReadOptions
    // gets no count beside it.
    std::vector<char*> argv;
    CommandBlock cb;
    std::array<ImageBlock, 3> ib;
    int arg_no = 0;
    // Starts at -100, a value none of the checks expect, so a status that the scan never writes
    // fails them.
    int status = -100;
    std::string out; // standard output of the scan

    // With rjctnum 1 a word such as -5 ends the options and stays positional; with 0 the same word
    // fails with NoOption, as the two tables show. blocks decides how many of the three
    // ImageBlocks InitOptions is given, from 0 to 3.
    explicit Scan(std::vector<std::string> w, int rjctnum = 1, int blocks = 3) : words(std::move(w))
    {
        // "prog" takes argv[0], which is why it appears in messages such as "prog -5 ..." and in
        // MainName, and why argc counts one more than the words given.
        words.insert(words.begin(), "prog");
        for (std::string& s : words) argv.push_back(s.data());
        argv.push_back(nullptr);
        InitOptions("help", "version", nullptr, rjctnum, &cb,
                    std::span<ImageBlock>(ib).first(static_cast<std::size_t>(blocks)));
    }
    // Lets a test register program options on cb after InitOptions has run and before run() scans.
    void define(const std::function<void(CommandBlock*)>& d) { d(&cb); }
    Scan& run()
    {
        out = capture_stdout([this] {
            // Only the first cb.ImgBlkLen blocks are passed, so a Scan built with fewer blocks
            // never exposes the rest of ib to the scan.
            ReadOptions(argv.data(), &arg_no, &cb,
                        std::span<ImageBlock>(ib).first(static_cast<std::size_t>(cb.ImgBlkLen)),
                        &status);
        });
        return *this;
    }
    std::string message() const { return MorvErrorBlock().Message.value_or("<none>"); }
};

// A shorthand for a scan with all three blocks and no program-defined options.
Scan scan(std::vector<std::string> w, int rjctnum = 1)
{
    Scan s(std::move(w), rjctnum);
    s.run();
    return s;
}

} // namespace

TEST(MorvOptionScan, OptionWordsSetValuesAndSignFlags)
{
    // The pmin case changes the interpolation minimum for the whole process, so it is restored
    // when this test ends.
    PinIpolmin pin;
    struct Case {
        std::vector<std::string> words;
        int arg_no;
        std::function<void(const Scan&)> check;
    };
    const Case cases[] = {
        {{"-p"},
         1,
         [](const Scan& s) {
             EXPECT_EQ(s.cb.Prompt.V, 0);
             EXPECT_EQ(s.cb.Prompt.I, -1);
         }},
        {{"+p"},
         1,
         [](const Scan& s) {
             EXPECT_EQ(s.cb.Prompt.V, 1);
             EXPECT_EQ(s.cb.Prompt.I, 1);
         }},
        {{"+test", "+test"}, 2, [](const Scan& s) { EXPECT_EQ(s.cb.TestBit, 2); }},
        {{"+test", "-test"}, 2, [](const Scan& s) { EXPECT_EQ(s.cb.TestBit, 0); }},
        {{"-usys", "image", "-rsys", "normal"},
         4,
         [](const Scan& s) {
             EXPECT_EQ(s.cb.RSys.V, IO_Normal);
             EXPECT_EQ(s.cb.USys.V, IO_Image);
             EXPECT_EQ(s.cb.USys.I, -1);
         }},
        {{"-rsys", "normal"},
         2,
         [](const Scan& s) {
             EXPECT_EQ(s.cb.RSys.V, IO_Normal);
             EXPECT_EQ(s.cb.RSys.I, -1);
             EXPECT_EQ(s.cb.USys.V, IO_Normal);
             EXPECT_EQ(s.cb.USys.I, 0);
         }},
        {{"-odim", "100", "="},
         3,
         [](const Scan& s) {
             EXPECT_EQ(s.ib[0].Dim[1].V, "100");
             EXPECT_EQ(s.ib[0].Dim[1].I, -1);
             EXPECT_EQ(s.ib[0].Dim[2].V, "1");
             EXPECT_EQ(s.ib[0].Dim[2].I, 0);
         }},
        {{"-i1nam", "img.kov,5,9"},
         2,
         [](const Scan& s) {
             const ImageBlock& b = s.ib[1];
             EXPECT_EQ(b.Name.V, "img.kov,5,9");
             EXPECT_EQ(b.Name.I, -1);
             EXPECT_EQ(b.First.V, 5);
             EXPECT_EQ(b.First.I, -1);
             EXPECT_EQ(b.Last.V, 9);
             EXPECT_EQ(b.Last.I, -1);
             EXPECT_EQ(b.Inc.I, 0);
             EXPECT_EQ(b.FFirst.I, 0);
         }},
        {{"+i2nam", "img%%%.kov,2,8-2,2", "-i1nam", "x.kov,,4"},
         4,
         [](const Scan& s) {
             const ImageBlock& b = s.ib[2];
             // With the % placeholders in the name, the numbers fill FFirst, FLast and FInc
             // instead, and "8-2" is evaluated, giving 6. FInc.I is 1 because the option word
             // begins with +.
             EXPECT_EQ(b.FFirst.V, 2);
             EXPECT_EQ(b.FLast.V, 6);
             EXPECT_EQ(b.FInc.V, 2);
             EXPECT_EQ(b.FInc.I, 1);
             EXPECT_EQ(b.First.I, 0);
             // An empty field changes nothing.
             EXPECT_EQ(s.ib[1].First.I, 0);
             EXPECT_EQ(s.ib[1].Last.V, 4);
         }},
        {{"-OMOD", "N+IP", "-i1mod", "o"},
         4,
         [](const Scan& s) {
             // Mode names are read without regard to case and may be joined with +, and the option
             // word -OMOD works in upper case as well.
             EXPECT_EQ(s.ib[0].OpenMode.V, IO_New | IO_ImageProtect);
             EXPECT_EQ(s.ib[1].OpenMode.V, IO_Old);
             // The command line itself is lower-cased.
             EXPECT_EQ(s.words[2], std::string("n+ip"));
         }},
        {{"-USYS", "Center"},
         2,
         [](const Scan& s) {
             EXPECT_EQ(s.cb.USys.V, IO_Center);
             EXPECT_STREQ(s.words[2].c_str(), "center");
         }},
        {{"+i2fst", "3*2", "-i2inc", "2", "-omem", "-1"},
         6,
         [](const Scan& s) {
             EXPECT_EQ(s.ib[2].First.V, 6);
             EXPECT_EQ(s.ib[2].First.I, 1);
             EXPECT_EQ(s.ib[2].Inc.V, 2);
             EXPECT_EQ(s.ib[0].Memory.V, -1);
         }},
        {{"-shft", "1", "2*x", "-i1rot", "a", "b", "c"},
         7,
         [](const Scan& s) {
             // -shft takes two words and -i1rot takes three, and each word is kept in its own
             // slot.
             EXPECT_EQ(s.cb.Shift[1].V, "1");
             EXPECT_EQ(s.cb.Shift[2].V, "2*x"); // stored as typed
             EXPECT_EQ(s.ib[1].DetRot[3].V, "c");
             EXPECT_EQ(s.ib[1].DetRot[3].I, -1);
         }},
        {{"-i1pro", "WAXS", "-oaxis", "angle", "Numerator"},
         5,
         [](const Scan& s) {
             EXPECT_EQ(s.ib[1].Projection.V, IO_ProWaxs);
             EXPECT_EQ(s.ib[0].AxisType[1].V, IO_AxisTypeAngle);
             // Projection names match in any case, and -oaxis takes one axis-type name for each of
             // two axes.
             EXPECT_EQ(s.ib[0].AxisType[2].V, IO_AxisTypeNumerator);
             EXPECT_EQ(s.ib[0].AxisType[2].I, -1);
         }},
        {{"-type", "unsigned short", "-cmpr", "gzip", "+var", "-oave"},
         6,
         [](const Scan& s) {
             // "unsigned short" resolves to the same data type as "UnsignedShort", and the second
             // check rules out both sides being 0.
             EXPECT_EQ(s.cb.OutputDataType.V, kov_string2datatype("UnsignedShort"));
             EXPECT_NE(s.cb.OutputDataType.V, 0);
             EXPECT_EQ(s.cb.OutputCompression.V, 2);
             EXPECT_EQ(s.cb.OutputCompression.I, -1);
             EXPECT_EQ(s.cb.CreateVariance.V, 1);
             EXPECT_EQ(s.cb.CreateVariance.I, 1);
             EXPECT_EQ(s.ib[0].Ave.V, 0);
             EXPECT_EQ(s.ib[0].Ave.I, -1);
         }},
        {{"-pmin", "0.25", "-add", "3"},
         4,
         [](const Scan& s) {
             EXPECT_FLOAT_EQ(s.cb.IPMin.V, 0.25f);
             // pmin writes both the block field and the process-wide minimum.
             EXPECT_FLOAT_EQ(Ipolmin(-1.0f), 0.25f);
             EXPECT_EQ(s.cb.Add.V, 3);
         }},
        {{"-i1tit", "", "-i1dum", "=", "-i1ddum", "2"},
         6,
         [](const Scan& s) {
             // An empty word is a valid title and still marks I, while "=" keeps the dummy's
             // default "0.0".
             EXPECT_EQ(s.ib[1].Title.V, "");
             EXPECT_EQ(s.ib[1].Title.I, -1);
             EXPECT_EQ(s.ib[1].Dummy.V, "0.0");
             EXPECT_EQ(s.ib[1].Dummy.I, 0);
             EXPECT_EQ(s.ib[1].DDummy.V, "2");
         }},
        // Options end at the first word that is not one; later words are
        // positional even when they begin with a minus sign.
        {{"-p", "in.kov", "-i1fst", "3"}, 1, [](const Scan& s) { EXPECT_EQ(s.ib[1].First.I, 0); }},
        {{"-5", "-p"}, 0, [](const Scan& s) { EXPECT_EQ(s.cb.Prompt.I, 0); }},
    };
    for (const Case& c : cases) {
        // Prints the words of the case, so a failing check names the case it came from.
        SCOPED_TRACE(testing::PrintToString(c.words));
        Scan s(c.words);
        s.run();
        // ASSERT ends the whole test at the first case that does not succeed, so the later cases
        // are not run.
        ASSERT_EQ(s.status, Success);
        // arg_no ends on the argv index of the last word used by the options, not on the first
        // positional word. For "-p in.kov -i1fst 3" that is 1, and it is 0 when the first word is
        // already positional.
        EXPECT_EQ(s.arg_no, c.arg_no);
        c.check(s);
    }
}

TEST(MorvOptionScan, FailuresGiveTheirStatusAndMessage)
{
    PinIpolmin pin;
    struct Case {
        std::vector<std::string> words;
        int rjctnum;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {{"-5"}, 0, NoOption, "    prog -5 ... "},
        {{"-pr", "x"}, 1, NoOption, "    prog -pr ... "},
        {{"-nam", "x"}, 1, NoOption, "    prog -nam ... "},
        {{"-i0nam", "x"}, 1, NoOption, "    prog -i0nam ... "},
        {{"-ixnam", "x"}, 1, NoOption, "    prog -ixnam ... "},
        {{"-p", "-i3nam", "x"}, 1, NoOption, "    -p -i3nam ... "},
        {{"-"}, 1, NoOption, "    prog - ... "},
        {{"-o"}, 1, NoOption, "    prog -o ... "},
        {{"-i1"}, 1, NoOption, "    prog -i1 ... "},
        {{"-testx"}, 1, NoOption, "    prog -testx ... "},
        {{"-onam"}, 1, ScanEmpty, "    -onam ... "},
        {{"-odim", "100"}, 1, ScanEmpty, "    100 ... "},
        {{"-omod", "w"}, 1, ScanError, "    -omod w ... "},
        {{"-rsys", "imag"}, 1, ScanError, "    -rsys imag ... "},
        {{"-i1pro", "morv2"}, 1, ScanError, "    -i1pro morv2 ... "},
        {{"-i1axis", "distance", "len"}, 1, ScanError, "    distance len ... "},
        {{"-i1min", ""}, 1, ScanError, "    -i1min  ... "},
        {{"-type", "nonsense"}, 1, ScanError, "    -type nonsense ... "},
        {{"-type", "="}, 1, ScanError, "    -type = ... "},
        {{"-cmpr", "invalid"}, 1, ScanError, "    -cmpr invalid ... "},
        {{"-cmpr"}, 1, ScanEmpty, "    -cmpr ... "},
        {{"-i1fst", "3;4"}, 1, Failed, "    -i1fst 3;4 ... "},
        {{"-i1fst", "(3"}, 1, BadParenthesis, "    -i1fst (3 ... "},
        {{"-pmin", "x"}, 1, NoFloatNumber, "    -pmin x ... "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        Scan s(c.words, c.rjctnum);
        s.run();
        // Each message shows the word before the failing one and the failing one itself. When a
        // parameter is missing, only the last word present is shown, so "-odim 100" reports "100".
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.message(), c.message);
        EXPECT_EQ(MorvErrorBlock().RoutineName.value_or(""), "ReadOptions");
        // Nothing was stored by the failing option.
        EXPECT_EQ(s.ib[1].First.I, 0);
        EXPECT_EQ(s.ib[0].OpenMode.V, IO_ImageProtect);
        EXPECT_EQ(s.cb.OutputDataType.I + s.cb.OutputCompression.I + s.cb.IPMin.I, 0);
        // After a failure both option tables are empty, whereas a successful scan keeps co at its
        // full size, as the last scan test shows.
        EXPECT_TRUE(s.cb.co.empty() && s.cb.io.empty());
    }
}

TEST(MorvOptionScan, BadNamesListTheValidOnes)
{
    // An unknown name prints the list of valid names to stdout, which the helper captures in out.
    EXPECT_NE(scan({"-omod", "w"}).out.find("Use -omod with one of the following modes"),
              std::string::npos);
    EXPECT_NE(scan({"-usys", "x"}).out.find("reference systems"), std::string::npos);
    EXPECT_NE(scan({"-i1pro", "x"}).out.find("Use -pro with"), std::string::npos);
    EXPECT_NE(scan({"-i1axis", "x"}).out.find("Use -axis with"), std::string::npos);
}

TEST(MorvOptionScan, ParametersBeforeAFailureAreKept)
{
    // The first dimension is stored before the missing second one ends the scan with ScanEmpty.
    Scan s = scan({"-odim", "100"});
    EXPECT_EQ(s.status, ScanEmpty);
    EXPECT_EQ(s.ib[0].Dim[1].V, "100");
    EXPECT_EQ(s.ib[0].Dim[1].I, -1);
    // A file number taken from a name is written even when it fails.
    Scan t = scan({"-i1nam", "a.kov,2,x"});
    EXPECT_EQ(t.status, NoFloatNumber);
    EXPECT_EQ(t.ib[1].First.V, 2);
    EXPECT_EQ(t.ib[1].Name.V, "a.kov,2,x");
}

TEST(MorvOptionScan, FileNumbersBeyondALongAreRefused)
{
    Scan s = scan({"-i1nam", "a.kov,1e300"});
    EXPECT_EQ(s.status, IntegerOverflow);
    EXPECT_EQ(s.ib[1].First.V, 1);
    EXPECT_EQ(s.ib[1].First.I, 0);
}

TEST(MorvOptionScan, ProgramDefinedOptionsFillTheirSlots)
{
    Scan s({"-fact", "2.5", "+mean", "-cnt", "7", "-lbl", "Label Text", "-fx", "[Dummy]*2", "-x2",
            "n"});
    // Each Def call links an option word to a slot number: fact goes to Arg[2], mean to Flg[9],
    // cnt to Num[0] and lbl to Lin[4].
    s.define([](CommandBlock* cb) {
        DefFloatOption(cb, "fact", 2);
        DefFlgOption(cb, "mean", 9);
        DefIntOption(cb, "cnt", 0);
        DefLineOption(cb, "lbl", 4);
        // No definition function exists for the expression slots.
        std::strcpy(cb->co[IO_CmdFlexp + 1].code.data(), "fx");
        std::strcpy(cb->co[IO_CmdLvexp].code.data(), "x2");
    });
    s.run();
    ASSERT_EQ(s.status, Success);
    EXPECT_EQ(s.cb.Lvexp[0].V, "n");
    EXPECT_FLOAT_EQ(s.cb.Arg[2].V, 2.5f);
    EXPECT_EQ(s.cb.Arg[2].I, -1);
    EXPECT_EQ(s.cb.Flg[9].V, 1);
    EXPECT_EQ(s.cb.Flg[9].I, 1);
    EXPECT_EQ(s.cb.Num[0].V, 7);
    // A single argv word containing a space is stored whole, and expressions are kept as typed.
    EXPECT_EQ(s.cb.Lin[4].V, "Label Text");
    EXPECT_EQ(s.cb.Flexp[1].V, "[Dummy]*2");
    EXPECT_EQ(s.cb.Flexp[1].I, -1);
}

TEST(MorvOptionScan, OverlongWordsAreCutOrRejected)
{
    const std::string longname(1000, 'n');
    Scan a = scan({"-i1nam", longname, "-otit", std::string(300, 't')});
    ASSERT_EQ(a.status, Success);
    // Parameter values longer than 255 characters are cut to 255 rather than rejected.
    EXPECT_EQ(a.ib[1].Name.V, std::string(255, 'n'));
    EXPECT_EQ(a.ib[0].Title.V.size(), 255u);

    Scan b = scan({"-" + std::string(5000, 'p')});
    // A 5000-character option word does not match any option and fails with NoOption.
    EXPECT_EQ(b.status, NoOption);
    // A word whose first 255 characters are an option word is still a
    // different, unknown word.
    Scan c = scan({"-omod", "n" + std::string(400, ' ')});
    EXPECT_EQ(c.status, ScanError);
    Scan d = scan({"-i1pro", "morv" + std::string(300, 'x')});
    EXPECT_EQ(d.status, ScanError);
}

TEST(MorvOptionScan, ScanEndsWithOptionIndexAndImageTableReleased)
{
    // "-p" is argv[3], which makes arg_no 3, and "a" and "b" stay positional.
    Scan s = scan({"-i1nam", "in.kov", "-p", "a", "b"});
    ASSERT_EQ(s.status, Success);
    EXPECT_EQ(s.arg_no, 3);
    // The scan keeps a pointer to the caller's arg_no, the argc it counted (including prog) and
    // the program name from argv[0].
    EXPECT_EQ(s.cb.parg_no, &s.arg_no);
    EXPECT_EQ(s.cb.argc, 6);
    EXPECT_STREQ(s.cb.MainName, "prog");
    EXPECT_TRUE(s.cb.io.empty());
    EXPECT_EQ(s.cb.co.size(), static_cast<std::size_t>(IO_CmdOptLen));
}

TEST(MorvOptionScan, ScannersTreatAbsentWordsAndWildcard)
{
    int status = -100;
    std::string line = "old";
    long v = 7;
    float f = 1.0f;
    // The scanners return 1 when they store a value and 0 otherwise. A null word gives ScanEmpty,
    // and "=" gives Success while leaving the target as it was.
    EXPECT_EQ(ScanLine(nullptr, &line, &status), 0);
    EXPECT_EQ(status, ScanEmpty);
    EXPECT_EQ(ScanLine("=", &line, &status), 0);
    EXPECT_EQ(status, Success);
    EXPECT_EQ(line, "old");
    EXPECT_EQ(ScanLvExp("", &line, &status), 0);
    EXPECT_EQ(status, ScanError);
    EXPECT_EQ(ScanLong("=", &v, &status), 0);
    EXPECT_EQ(status, Success);
    // Text from # onwards is ignored and "2+3" is evaluated, giving 5. The float scan stops at the
    // comma, giving 1.5.
    EXPECT_EQ(ScanLong("2+3 # five", &v, &status), 1);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(ScanFloat("1.5,2", &f, &status), 1);
    EXPECT_FLOAT_EQ(f, 1.5f);
    std::string mode = "=";
    // ScanMode takes a writable buffer, since mode words are lower-cased in place.
    EXPECT_EQ(ScanMode(mode.data(), &v, &status), 0);
    EXPECT_EQ(status, Success);
    EXPECT_EQ(ScanPro(nullptr, &v, &status), 0);
    EXPECT_EQ(status, ScanEmpty);
}

TEST(MorvOptionScan, FindOptionReportsBlockOptionAndSign)
{
    struct Case {
        const char* word;
        int found, blk, opt, onoff, status;
    };
    const Case cases[] = {
        {"+i9fst", 1, 9, IO_ImgFirst, 1, Success},
        {"-Odim", 1, 0, IO_ImgDim, -1, Success},
        {"-cori", 1, -1, IO_CmdCommonOrientation, -1, Success},
        {"-i", 1, -2, 0, -1, ScanError},
        {"-ofoo", 1, 0, 0, -1, NoOption},
        {"-7", 0, -2, 0, -1, Success},
        {"x", 0, -2, 0, 0, Success},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        Scan s({c.word});
        // Each output starts at a value that no case expects, so an output the call never writes
        // shows up in the checks.
        int blk = 5, opt = 5, onoff = 5, status = -100;
        EXPECT_EQ(FindOption(s.argv.data(), &s.arg_no, &s.cb, &blk, &opt, &onoff, &status),
                  c.found);
        EXPECT_EQ(s.arg_no, c.found);
        EXPECT_EQ(blk, c.blk);
        EXPECT_EQ(opt, c.opt);
        EXPECT_EQ(onoff, c.onoff);
        EXPECT_EQ(status, c.status);
    }
}

TEST(MorvOptionScan, ImageOptionsNeedImageBlocks)
{
    // With no image blocks, image options such as -odim are not recognised.
    Scan s({"-odim", "1", "2"}, 1, 0);
    s.run();
    EXPECT_EQ(s.status, NoOption);
}

// ---- Help and printing --------------------------------------------------------

TEST(MorvOptionHelp, ShortHelpIsTwoLinesAndStops)
{
    // -h prints two lines and stops with StoppedAfterHelp, so the later -p is never scanned and
    // Prompt.I stays 0.
    Scan s = scan({"-h", "-p"});
    EXPECT_EQ(s.status, StoppedAfterHelp);
    // "version" and "help" are the strings given to InitOptions, and "prog" is argv[0].
    EXPECT_EQ(s.out, "\nMain    : version\nUsage   : prog help\n");
    EXPECT_EQ(s.cb.Prompt.I, 0);
    EXPECT_EQ(s.cb.Help.I, -1);
}

TEST(MorvOptionHelp, FullHelpListsOptionsPerBlockKind)
{
    Scan s = scan({"+h"});
    EXPECT_EQ(s.status, StoppedAfterHelp);
    EXPECT_EQ(s.cb.Help.V, 1);
    const std::string& o = s.out;
    // rfind at position 0 only matches a prefix, so this checks that the full help begins with the
    // short one.
    EXPECT_EQ(o.rfind("\nMain    : version\nUsage   : prog help\n", 0), 0u);
    EXPECT_NE(o.find(std::string(MorvOptionVersion()) + "\n" + MorvImageVersion() + "\n"),
              std::string::npos);
    EXPECT_NE(o.find("\nConversion of file data types to internal data types\n"),
              std::string::npos);
    EXPECT_NE(o.find("\nList of options [<num of parameters>,<type>] \n      -test [ 0, +]"),
              std::string::npos);
    EXPECT_NE(o.find("]     -shft [ 2, F]"), std::string::npos);
    EXPECT_NE(o.find("]     -onam [ 1, s]"), std::string::npos);
    EXPECT_NE(o.find("  -i<n>nam [ 1, s]"), std::string::npos);
    EXPECT_NE(o.find("] -i<n>axis [ 2, A]"), std::string::npos);
    // Three blocks are the output block plus input blocks 1 and 2, so the largest <n> allowed is
    // 2.
    EXPECT_NE(o.find("\nNumber of image blocks            : 3\n"
                     "Maximum number <n> of input blocks: 2\n"
                     "Dummy file name                   : /dev/null\n\n"
                     "Use -omod with one of the following modes : \n"),
              std::string::npos);
    EXPECT_NE(o.find("reference systems : \n"), std::string::npos);

    // Only the output block: no input-block options, no maximum.
    Scan one({"+h"}, 1, 1);
    one.run();
    EXPECT_EQ(one.out.find("-i<n>"), std::string::npos);
    EXPECT_EQ(one.out.find("Maximum number"), std::string::npos);
    EXPECT_NE(one.out.find("-onam"), std::string::npos);
    // No image blocks: neither image options nor modes.
    Scan none({"+h"}, 1, 0);
    none.run();
    EXPECT_EQ(none.out.find("-onam"), std::string::npos);
    EXPECT_EQ(none.out.find("modes"), std::string::npos);
    // With no blocks, the reference-system list follows the block count directly.
    EXPECT_NE(none.out.find("Number of image blocks            : 0\n\n\nUse -rsys"),
              std::string::npos);
}

TEST(MorvOptionHelp, ShowOptionsPrintsFourPerLineAndSkipsFreeSlots)
{
    // Entry 0 carries no code and is not printed. Entries 1 to 16 get ptyp values 0 to 11, where 1
    // to 10 print as letters and 0 and 11 print as '?'.
    std::vector<OptionDescriptor> t(18);
    t[0].npar = 17;
    for (int n = 1; n <= 16; ++n) {
        const std::string code = "c" + std::to_string(n);
        std::strcpy(t[static_cast<std::size_t>(n)].code.data(), code.c_str());
        t[static_cast<std::size_t>(n)].ptyp = n % 12;
        t[static_cast<std::size_t>(n)].npar = n % 3;
    }
    t[3].code[0] = '\0'; // free slot
    t[4].code[0] = '#';  // hidden
    // Each code is printed behind the prefix, four entries to a row, and each row begins with "
    // \n".
    const std::string out = capture_stdout([&] { ShowOptions("-x", t); });
    EXPECT_EQ(out, " \n       -xc1 [ 1, +]      -xc2 [ 2, s]      -xc5 [ 2, f]      -xc6 [ 0, F]"
                   " \n       -xc7 [ 1, M]      -xc8 [ 2, R]      -xc9 [ 0, P]     -xc10 [ 1, A]"
                   " \n      -xc11 [ 2, ?]     -xc12 [ 0, ?]     -xc13 [ 1, +]     -xc14 [ 2, s]"
                   " \n      -xc15 [ 0, d]     -xc16 [ 1, D]\n");
}

TEST(MorvOptionHelp, NameListsHaveTheirFormats)
{
    // Names are right-aligned in nine-character columns and separated by commas, three modes to a
    // row.
    EXPECT_EQ(capture_stdout(ShowModes), "Use -omod with one of the following modes : \n"
                                         "     n+fp,     n+ip,        n\n"
                                         "     o+fp,     o+ip,        o\n"
                                         "     a+fp,     a+ip,        a\n");
    EXPECT_EQ(capture_stdout(ShowSys),
              "\nUse -rsys and -usys with one of the following reference systems : \n"
              "    array,    image,   center,   region,     real,   normal,  tangens,     morv\n");
    EXPECT_EQ(capture_stdout(ShowPro),
              "\nUse -pro with one of the following projection types : \n     Morv,     Waxs\n");
    EXPECT_EQ(capture_stdout(ShowAxis), "\nUse -axis with one of the following axis types : \n"
                                        " Distance,    Angle, Numerator\n");
}

TEST(MorvOptionHelp, PrintOptionsListsEntriesBeforeTheLast)
{
    std::vector<OptionDescriptor> t(4);
    std::strcpy(t[0].code.data(), "Cmd");
    t[0].ptyp = 1;
    t[0].npar = 3;
    std::strcpy(t[2].code.data(), "ab");
    t[2].ptyp = 10;
    t[2].npar = -2;
    std::strcpy(t[3].code.data(), "zz"); // the last entry is never listed
    // Entry 1 has an empty code and is left out. Entries 0 and 2 are listed with their index,
    // code, ptyp and npar.
    const std::string out = capture_stdout([&] { PrintOptions("Tab", t, 4); });
    EXPECT_EQ(out, "                 Tab\t\t    code      ptyp\t   npar      poff\n"
                   "                 Tab[   0]       Cmd         1         3\n"
                   "                 Tab[   2]        ab        10        -2\n");
}

TEST(MorvOptionHelp, BlockListingsShowSetFields)
{
    PinIpolmin pin;
    // Dim[2] and AxisType[2] receive "=" and so stay unset.
    Scan t({"-p", "-type", "float", "-cmpr", "z", "-pmin", "0.75", "-fa", "2", "-omod", "n",
            "-odim", "100", "=", "-i2axis", "angle", "=", "+i2ave"});
    t.define([](CommandBlock* cb) { DefFloatOption(cb, "fa", 3); });
    t.run();
    ASSERT_EQ(t.status, Success);
    // Only fields that were set are listed, yet every image block still gets its header line;
    // OpenMode is shown in hex and Arg values in exponent form.
    const std::string out = capture_stdout([&] { PrintBlocks(&t.cb, t.ib); });
    EXPECT_EQ(out, std::string("CommandBlock.Prompt.V                = 0\n"
                               "CommandBlock.OutputDataType.V        = ") +
                       kov_datatype2string(kov_string2datatype("float")) +
                       "\n"
                       "CommandBlock.OutputCompression.V     = ZCompression\n"
                       "CommandBlock.IPMin.V                 = 0.75\n"
                       "CommandBlock.Arg[3].V                = 2.000000e+00\n"
                       "Image Block (blkno = 0)\n"
                       "ImageBlock[0].OpenMode.V              = 0x1\n"
                       "ImageBlock[0].Dim[1].V                = 100\n"
                       "Image Block (blkno = 1)\n"
                       "Image Block (blkno = 2)\n"
                       "ImageBlock[2].Ave.V                   = 1\n"
                       "ImageBlock[2].AxisType[1].V           = 2\n");
}

TEST(MorvOptionHelp, TestLevelListsWordsTablesAndBlocks)
{
    // +test makes the scan print each FindOption result, the word list, both option tables and the
    // block listing.
    Scan s = scan({"+test", "-p", "in.kov"});
    ASSERT_EQ(s.status, Success);
    // "-p" is found as command option 3 with a minus sign.
    EXPECT_NE(s.out.find("blk_no = -1, opt_no = 3, opt_onoff = -1\n"), std::string::npos);
    EXPECT_NE(s.out.find("List : +test -p in.kov\n"), std::string::npos);
    EXPECT_NE(s.out.find("       CommandOption[   1]      test         1         0\n"),
              std::string::npos);
    // axis sits at image option 30, with ptyp 10 and two parameters, matching the "A" and 2 shown
    // in the help.
    EXPECT_NE(s.out.find("         ImageOption[  30]      axis        10         2\n"),
              std::string::npos);
    EXPECT_NE(s.out.find("CommandBlock.Prompt.V                = 0\n"), std::string::npos);
}
