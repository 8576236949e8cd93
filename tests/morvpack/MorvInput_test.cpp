#include "MorvInput.h"

#include "MorvError.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Runs f while capturing stdout and returns what it printed; captures must not be nested.
template <class F> std::string captured(F f)
{
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// A stream holding the given answers; the tests read what is left of it.
struct Answers {
    // The temporary file is closed once by the destructor, which is why copying is deleted.
    std::FILE* f = std::tmpfile();
    explicit Answers(const std::string& text)
    {
        std::fwrite(text.data(), 1, text.size(), f);
        // Rewinding makes the first read start at the first answer.
        std::rewind(f);
    }
    ~Answers() { std::fclose(f); }
    Answers(const Answers&) = delete;
    Answers& operator=(const Answers&) = delete;
    // Reads everything still unread, which shows how much an input routine consumed.
    std::string rest()
    {
        std::string s;
        for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
        return s;
    }
};

// A program after option scanning: the words (word 0 the program name), the
// argument index at the last option word, answers waiting on the input stream.
struct Dialogue {
    CommandBlock cb;
    std::array<ImageBlock, 2> ib;
    std::vector<std::string> words;
    // argv holds pointers into the strings of words, so words must not change after construction,
    // and the type is not copyable.
    std::vector<char*> argv;
    // cb.parg_no points here; each argv_ call advances it by one word.
    int arg_no = 0;
    Answers in;
    Dialogue(std::vector<std::string> w, const std::string& answers, long prompt)
        : words(std::move(w)), in(answers)
    {
        InitOptions("<i1nam> <onam>", "prog : V1.0", nullptr, 1, &cb, ib);
        // Word 0 is the program name, as in main's argv.
        words.insert(words.begin(), "prog");
        for (std::string& s : words) argv.push_back(s.data());
        // argv ends with a null pointer, as main's argv does.
        argv.push_back(nullptr);
        cb.MainName = "prog";
        cb.argc = static_cast<int>(words.size());
        cb.argv = argv.data();
        cb.parg_no = &arg_no;
        cb.infile = in.f;
        // Prompt.V 1 makes the argv_ routines ask on infile when no word is left; 0 makes them
        // take only words and defaults.
        cb.Prompt.V = prompt;
    }
    Dialogue(const Dialogue&) = delete;
    Dialogue& operator=(const Dialogue&) = delete;
};

} // namespace

TEST(MorvInput, EditLineAppliesItsBitsInOrder)
{
    struct Case {
        int flag;
        const char* in;
        const char* out;
    };
    // Flag 0 only shrinks runs of blanks and tabs after the first character to one space;
    // EditAnswer also trims the line and cuts it at '#'; EditExpression removes all blanks; with
    // both case bits the lower-case bit wins because it is applied later.
    const Case cases[] = {
        {0, "a\t\tb", "a b"},
        {0, "  a  b  ", "  a b "}, // the first character is kept, runs after it shrink
        {EditAnswer, "  new \t text  # comment\n", "new text"},
        {EditAnswer, "# only a comment", ""},
        {EditAnswer, "", ""},
        {EditExpression, " 1 +\t2 * 3 # sum", "1+2*3"},
        {EditFlagAnswer, "YeS # c", "yes "},
        {EditTrim, "\t a \n", "a"},
        {EditUnBlank, " a b\nc ", "abc"},
        {EditUpperCase, "a#b", "A#B"}, // no comment cut without its bit
        {EditUpperCase | EditLowerCase, "AbC", "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::string s = c.in;
        EXPECT_EQ(EditLine(c.flag, s), c.out);
    }
}

TEST(MorvInput, CopyLineCutsAndConverts)
{
    struct Case {
        const char* in;
        long len;
        int conversion;
        const char* out;
    };
    // len counts the terminating character, so len 3 keeps two characters and len 1 keeps none;
    // conversion -1 lowers the case, 1 raises it, and 2 leaves it.
    const Case cases[] = {
        {"HeLLo", 256, 0, "HeLLo"}, {"HeLLo", 3, 0, "He"},
        {"HeLLo", 1, 0, ""},        {nullptr, 10, 0, ""},
        {"HeLLo", 10, -1, "hello"}, {"HeLLo", 10, 1, "HELLO"},
        {"HeLLo", 10, 2, "HeLLo"},  {"", 10, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in ? c.in : "(absent)");
        // The output is preset so the checks prove it is replaced, even by an empty result.
        std::string out = "previous";
        EXPECT_EQ(CopyLine(c.in, out, c.len, c.conversion), c.out);
    }
}

TEST(MorvInput, ChecksRecogniseTheReservedWords)
{
    struct Case {
        std::string s;
        int def, null, abort, skip;
    };
    // Each check returns -1 for a match and 0 otherwise; the reserved words must start at the
    // first character, and "..." counts only alone or followed by a single line feed.
    const Case cases[] = {
        {"", -1, 0, 0, 0},
        {"$NUL", 0, -1, 0, 0},
        {"$nixe", 0, -1, 0, 0},
        {" $nul", 0, 0, 0, 0},
        {"$Exit", 0, 0, -1, 0},
        {"$eod\n", 0, 0, -1, 0},
        {"a\\\\b", 0, 0, -1, 0},
        {"abc\\\\", 0, 0, 0, 0}, // the backslashes only count in the first 4 characters
        {"a long answer \004 here", 0, 0, -1, 0},
        {"...", 0, 0, 0, -1},
        {"...\n", 0, 0, 0, -1},
        {"...\r\n", 0, 0, 0, 0},
        {"....", 0, 0, 0, 0},
        {"... ", 0, 0, 0, 0},
        {"..", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.s);
        EXPECT_EQ(DefaultCheck(c.s), c.def);
        EXPECT_EQ(NullCheck(c.s), c.null);
        EXPECT_EQ(AbortCheck(c.s), c.abort);
        EXPECT_EQ(SkipCheck(c.s), c.skip);
    }
}

TEST(MorvInput, SplittingAtFirstAndLastOccurrence)
{
    using Split =
        std::optional<std::size_t> (*)(std::string_view, std::string_view, std::string&, long);
    struct Case {
        const char* what;
        Split f;
        const char* s2;
        long len;
        const char* out;
        std::optional<std::size_t> pos;
    };
    // In this path the first '/' is at position 0, the last at 9, and "run" starts at 6.
    const char* path = "/data/run/img.kov";
    // The L or F in a name picks the part left or right of the occurrence, the last letter picks
    // the first or the last occurrence; len counts the terminator, so 4 keeps "img". With no match
    // the Left-of-first and Right-of-last forms return the whole string, the other two return an
    // empty one.
    const Case cases[] = {
        {"LeftFL", LeftFL, "/", 256, "", 0},
        {"RightFL", RightFL, "/", 256, "data/run/img.kov", 0},
        {"LeftFR", LeftFR, "/", 256, "/data/run", 9},
        {"RightFR", RightFR, "/", 256, "img.kov", 9},
        {"RightFR cut", RightFR, "/", 4, "img", 9},
        {"LeftFL word", LeftFL, "run", 256, "/data/", 6},
        {"LeftFL absent", LeftFL, "x", 256, path, std::nullopt},
        {"RightFL absent", RightFL, "x", 256, "", std::nullopt},
        {"LeftFR absent", LeftFR, "x", 256, "", std::nullopt},
        {"RightFR absent", RightFR, "x", 256, path, std::nullopt},
        {"LeftFL empty", LeftFL, "", 256, path, std::nullopt},
        {"RightFL empty", RightFL, "", 256, "", std::nullopt},
        {"LeftFR empty", LeftFR, "", 256, "", std::nullopt},
        {"RightFR empty", RightFR, "", 256, path, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The output is preset to show that each call overwrites it.
        std::string out = "previous";
        EXPECT_EQ(c.f(path, c.s2, out, c.len), c.pos);
        EXPECT_EQ(out, c.out);
    }
}

TEST(MorvInput, GetLineAnswers)
{
    struct Case {
        const char* answers;
        int flag;
        const char* def;
        int status;
        const char* value;
    };
    // Flag 1 offers the default, which an empty answer takes; with flag 0 an empty answer gives
    // NoDefault. A default of "..." skips just as the typed word does, and skip, abort and
    // NoDefault leave the old value in place.
    const Case cases[] = {
        {"\n", 1, "def", Success, "def"},
        {"", 1, "def", Success, "def"}, // end of input reads as an empty line
        {"  \t # only a comment\n", 1, "def", Success, "def"},
        {"\n", 0, "def", NoDefault, "old"},
        {"\n", 1, "...", SkipInput, "old"},
        {"...\n", 1, "def", SkipInput, "old"},
        {"$NUL\n", 1, "def", Success, ""},
        {"$nix\n", 0, "", Success, ""},
        {"$exi\n", 1, "def", Abort, "old"},
        {"$EOD\n", 1, "def", Abort, "old"},
        {"\\\\\n", 1, "def", Abort, "old"},
        {"ab\004cd\n", 1, "def", Abort, "old"},
        {"  new   text  # comment\n", 1, "def", Success, "new text"},
        {"\tx\n", 0, "", Success, "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answers);
        Answers in(c.answers);
        std::string value = "old";
        // -99 matches no status, so each check proves the call returned one.
        int status = -99;
        captured([&] { status = GetLine(in.f, value, c.flag, "Name", c.def); });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(value, c.value);
    }
}

TEST(MorvInput, GetLinePromptShowsTheDefault)
{
    Answers in("\n\n");
    std::string value;
    // With flag 1 the default is shown in brackets before the colon; with flag 0 no brackets
    // appear.
    EXPECT_EQ(captured([&] { GetLine(in.f, value, 1, "Input file", "in.kov"); }),
              "Input file [in.kov] : ");
    EXPECT_EQ(captured([&] { GetLine(in.f, value, 0, "Input file", "in.kov"); }), "Input file : ");
    EXPECT_EQ(captured([&] { GetLine(nullptr, value, 1, "Input file", "x"); }),
              "Input file [x] : ");
    EXPECT_EQ(value, "x"); // an absent stream answers with an empty line
}

TEST(MorvInput, OverlongAnswersAreSplitAndCut)
{
    // 1500 characters: the first read takes BufLen - 1 of them, the rest stays
    // in the stream as the next answer.
    const std::string line(1500, 'a');
    {
        Answers in(line + "\nnext\n");
        std::string v1, v2;
        std::array<int, 2> st{};
        captured([&] {
            st[0] = GetString(in.f, v1, 1, "p", "");
            st[1] = GetString(in.f, v2, 1, "p", "");
        });
        EXPECT_EQ(st, (std::array<int, 2>{Success, Success}));
        // 1500 - 1023 = 477 characters are left for the second read.
        EXPECT_EQ(v1, std::string(1023, 'a'));
        EXPECT_EQ(v2, std::string(1500 - 1023, 'a'));
        EXPECT_EQ(in.rest(), "next\n");
    }
    {
        Answers in(line + "\n");
        std::string v;
        int status = -99;
        captured([&] { status = GetLine(in.f, v, 1, "p", ""); });
        EXPECT_EQ(status, Success);
        // GetLine cuts the 1023 characters it read to 255; the other 477 characters and the line
        // end, 478 in all, remain unread.
        EXPECT_EQ(v, std::string(255, 'a'));
        EXPECT_EQ(in.rest().size(), 1500u - 1023u + 1u);
    }
    {
        // A line of exactly BufLen - 1 characters leaves its line end behind,
        // which the next prompt takes as an empty answer.
        Answers in(std::string(1023, 'b') + "\n");
        std::string v1, v2;
        int status = -99;
        captured([&] {
            GetString(in.f, v1, 1, "p", "");
            status = GetString(in.f, v2, 1, "p", "dflt");
        });
        EXPECT_EQ(status, Success);
        EXPECT_EQ(v1.size(), 1023u);
        EXPECT_EQ(v2, "dflt");
    }
    {
        // A long default is cut like an answer.
        Answers in("\n");
        std::string v;
        const std::string def(300, 'd');
        captured([&] { GetLine(in.f, v, 1, "p", def.c_str()); });
        EXPECT_EQ(v, std::string(255, 'd'));
    }
}

TEST(MorvInput, NumericInputEvaluatesExpressions)
{
    struct Case {
        const char* answer;
        int flag;
        int status;
        double d;
        long l;
    };
    // Defaults: 7 for all; value before the call: -1.
    const Case cases[] = {
        {"3 # c\n", 1, Success, 3, 3},   {"2*(3+1)\n", 1, Success, 8, 8},
        {"1 2\n", 1, Success, 12, 12},   {"\n", 1, Success, 7, 7},
        {"\n", 0, NoDefault, -1, -1},    {"3,4\n", 1, Success, 3, 3},
        {"3;4\n", 1, Failed, -1, -1},    {"(1\n", 1, BadParenthesis, -1, -1},
        {"...\n", 1, SkipInput, -1, -1}, {"$exi\n", 1, Abort, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        double d = -1;
        float f = -1;
        long l = -1;
        int i = -1;
        Answers in(std::string(c.answer) + c.answer + c.answer + c.answer);
        std::array<int, 4> st{};
        captured([&] {
            st[0] = GetDouble(in.f, &d, c.flag, "p", 7.0);
            st[1] = GetReal(in.f, &f, c.flag, "p", 7.0f);
            st[2] = GetLong(in.f, &l, c.flag, "p", 7);
            st[3] = GetInteger(in.f, &i, c.flag, "p", 7);
        });
        EXPECT_EQ(st, (std::array<int, 4>{c.status, c.status, c.status, c.status}));
        EXPECT_DOUBLE_EQ(d, c.d);
        EXPECT_FLOAT_EQ(f, static_cast<float>(c.d));
        EXPECT_EQ(l, c.l);
        EXPECT_EQ(i, c.l);
    }
}

TEST(MorvInput, NumericPromptsAndRanges)
{
    // The first three empty answers take the shown defaults; the last three lines feed the range
    // checks that follow.
    Answers in("\n\n\n5000000000\n" + std::string(1000, '1') + "\n1.5\n");
    double d = 0;
    long l = 0;
    int i = 0;
    // Each prompt shows its default in brackets.
    EXPECT_EQ(captured([&] { GetDouble(in.f, &d, 1, "Dummy", -1.5); }), "Dummy [-1.5] : ");
    EXPECT_EQ(captured([&] { GetLong(in.f, &l, 1, "First", 12); }), "First [12] : ");
    EXPECT_EQ(captured([&] { GetInteger(in.f, &i, 1, "Last", -3); }), "Last [-3] : ");
    // The int variant keeps the low bits of the long result.
    int status = -99;
    captured([&] { status = GetInteger(in.f, &i, 1, "p", 0); });
    EXPECT_EQ(status, Success);
    // 5000000000 does not fit an int, so the int result equals the long value cast to int.
    EXPECT_EQ(i, static_cast<int>(5000000000L));
    // 1000 digits do not fit a long.
    captured([&] { status = GetLong(in.f, &l, 1, "p", 0); });
    EXPECT_EQ(status, IntegerOverflow);
    // An integer answer takes no fraction.
    captured([&] { status = GetLong(in.f, &l, 1, "p", 0); });
    EXPECT_EQ(status, ScanError);
}

TEST(MorvInput, ArgvLineDialogue)
{
    struct Case {
        const char* answer;
        IO_line before;
        int status;
        const char* value;
        int I;
        bool skipped;
    };
    // The default is taken with I = 1; "..." prints "... skipped" and leaves both value and flag;
    // $nul gives an empty value with I = 1; an option-set value is offered in place of the
    // default.
    const Case cases[] = {
        {"\n", {"", 0}, Success, "in.kov", 1, false},
        {"...\n", {"", 0}, Success, "in.kov", 0, true},
        {"$nul\n", {"", 0}, Success, "", 1, false},
        {"$exi\n", {"", 0}, Abort, "in.kov", 0, false},
        {"x.kov # the input\n", {"", 0}, Success, "x.kov", 1, false},
        {"\n", {"opt.kov", -1}, Success, "opt.kov", 1, false}, // set by an option
        {"...\n", {"opt.kov", -1}, Success, "opt.kov", -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        Dialogue dl({}, c.answer, 1);
        IO_line v = c.before;
        int status = -99;
        const std::string out =
            captured([&] { argv_line(&dl.cb, "Input file", &v, "in.kov", &status); });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(v.V, c.value);
        EXPECT_EQ(v.I, c.I);
        EXPECT_EQ(out.find("... skipped\n") != std::string::npos, c.skipped);
        EXPECT_EQ(out.rfind("Input file [", 0), 0u);
        // Each call uses up one argument position, whatever the answer.
        EXPECT_EQ(dl.arg_no, 1);
    }
}

TEST(MorvInput, ArgvExpressionTextsRestoreAnEmptyResult)
{
    struct Case {
        const char* answer;
        IO_flexp before;
        const char* def;
        const char* value;
        int I;
        bool skipped;
        const char* prompt;
    };
    // An answer that would leave the expression empty brings back the old text and counts as
    // skipped; the stored text is shown as the default only when its flag is non-zero, otherwise
    // the default given to the call is shown.
    const Case cases[] = {
        {"$nul\n", {"old", -1}, "d", "old", -1, true, "Dummy [old] : "},
        {"$nul\n", {"old", 0}, "d", "old", 0, true, "Dummy [d] : "},
        {"[Dummy]*2\n", {"old", 0}, "d", "[Dummy]*2", 1, false, "Dummy [d] : "},
        {"\n", {"old", 0}, "d", "d", 1, false, "Dummy [d] : "},
        {"...\n", {"old", -1}, "d", "old", -1, true, "Dummy [old] : "},
        // nothing to default to: no default shown, the empty answer skips
        {"\n", {"", 0}, "", "", 0, true, "Dummy : "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        {
            Dialogue dl({}, c.answer, 1);
            IO_flexp v = c.before;
            int status = -99;
            const std::string out =
                captured([&] { argv_flexp(&dl.cb, "Dummy", &v, c.def, &status); });
            EXPECT_EQ(status, Success);
            EXPECT_EQ(v.V, c.value);
            EXPECT_EQ(v.I, c.I);
            EXPECT_EQ(out.find("... skipped\n") != std::string::npos, c.skipped);
            EXPECT_EQ(out.rfind(c.prompt, 0), 0u) << out;
        }
        {
            Dialogue dl({}, c.answer, 1);
            IO_lvexp v{c.before.V, c.before.I};
            int status = -99;
            captured([&] { argv_lvexp(&dl.cb, "Dummy", &v, c.def, &status); });
            EXPECT_EQ(status, Success);
            EXPECT_EQ(v.V, c.value);
            EXPECT_EQ(v.I, c.I);
        }
    }
}

TEST(MorvInput, ArgvFlagAnswers)
{
    struct Case {
        const char* answer;
        long def;
        int status;
        long V;
        const char* prompt;
    };
    // The default is shown as TRUE or FALSE; y, yes, F and No are read as words, while other
    // answers are evaluated, so "5" gives NoFlag and "12" gives 1.
    const Case cases[] = {
        {"y\n", 0, Success, 1, "Flag [FALSE] : "},
        {"F\n", 1, Success, 0, "Flag [TRUE] : "},
        {"x\n", 0, NoFlag, 0, nullptr},
        {"\n", 1, Success, 1, nullptr},
        {"\n", 0, Success, 0, nullptr},
        {"yes\n", 0, Success, 1, nullptr},
        {"No\n", 1, Success, 0, nullptr},
        {"5\n", 0, NoFlag, 0, nullptr},
        {"12\n", 0, Success, 1, nullptr},
        {"0 # off\n", 1, Success, 0, nullptr},
        {"1+\n", 0, NoFloatNumber, 0, nullptr},
        {"...\n", 1, Success, 1, nullptr},
        {"$exi\n", 1, Abort, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        Dialogue dl({}, c.answer, 1);
        IO_long v;
        int status = -99;
        const std::string out = captured([&] { argv_flag(&dl.cb, "Flag", &v, c.def, &status); });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(v.V, c.V);
        EXPECT_EQ(v.I, status == Success && std::string(c.answer) != "...\n" ? 1 : 0);
        if (c.prompt) {
            EXPECT_EQ(out.rfind(c.prompt, 0), 0u) << out;
        }
    }
}

TEST(MorvInput, CommandLineWordsWithoutPrompting)
{
    // Prompt 0 takes the words in order without asking: "=" keeps and marks the value, "..." keeps
    // the default unmarked, "7*2" evaluates to 14.
    Dialogue dl({"in.kov", "...", "=", "7*2", "2.5", "1", "-3"}, "", 0);
    IO_line name{"opt.kov", -1}, out;
    IO_long first{5, -1}, last, flag;
    IO_float dummy;
    IO_lvexp dim;
    std::array<int, 7> st{};
    const std::string text = captured([&] {
        argv_line(&dl.cb, "Input", &name, "in0", &st[0]); // replaces the option's value
        argv_line(&dl.cb, "Output", &out, "out.kov", &st[1]);
        argv_long(&dl.cb, "First", &first, 1, &st[2]);
        argv_long(&dl.cb, "Last", &last, 1, &st[3]);
        argv_float(&dl.cb, "Dummy", &dummy, 0, &st[4]);
        argv_lvexp(&dl.cb, "Dim", &dim, "", &st[5]);
        argv_flag(&dl.cb, "Flag", &flag, 0, &st[6]);
    });
    // Every status is expected to be 0.
    EXPECT_EQ(st, (std::array<int, 7>{}));
    int status = -99;
    EXPECT_EQ(name.V, "in.kov");
    EXPECT_EQ(name.I, 1);
    EXPECT_EQ(out.V, "out.kov"); // "..." keeps the default unmarked
    EXPECT_EQ(out.I, 0);
    EXPECT_EQ(first.V, 5); // "=" keeps and marks
    EXPECT_EQ(first.I, 1);
    EXPECT_EQ(last.V, 14);
    EXPECT_FLOAT_EQ(dummy.V, 2.5f);
    EXPECT_EQ(dim.V, "1");
    EXPECT_EQ(flag.V, 1); // -3 is non-zero
    EXPECT_EQ(text, "... skipped\n");
    // Seven words were taken, one per call.
    EXPECT_EQ(dl.arg_no, 7);

    // No word left: the default counts as given, nothing is asked.
    IO_long inc;
    EXPECT_EQ(captured([&] { argv_long(&dl.cb, "Inc", &inc, 3, &status); }), "");
    EXPECT_EQ(inc.V, 3);
    EXPECT_EQ(inc.I, 1);
    EXPECT_EQ(dl.arg_no, 8);
    // All words are used up, so argv_end has nothing to warn about.
    EXPECT_EQ(captured([&] { argv_end(&dl.cb); }), "");
}

TEST(MorvInput, BadWordsReportTheirStatusAndWord)
{
    struct Case {
        const char* word;
        int status;
    };
    const Case cases[] = {
        {"abc", ScanError}, {"(1", BadParenthesis}, {"3;4", Failed}, {"1/0", DivByZero}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        Dialogue dl({c.word}, "", 0);
        IO_long v{9, 0};
        int status = -99;
        argv_long(&dl.cb, "First", &v, 4, &status);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(v.I, 0);
        const MorvErrBlk e = MorvErrorBlock();
        EXPECT_EQ(e.RoutineName, "argv_long");
        EXPECT_EQ(e.Message, c.word);
    }
    Dialogue dl({"1+"}, "", 0);
    IO_float f;
    int status = -99;
    // A float word that cannot be evaluated gives NoFloatNumber.
    argv_float(&dl.cb, "Dummy", &f, 0, &status);
    EXPECT_EQ(status, NoFloatNumber);
    EXPECT_EQ(MorvErrorBlock().Message, "1+");
}

TEST(MorvInput, OverlongWordsAreCut)
{
    const std::string word(300, 'w');
    const std::string digits(2000, '1');
    Dialogue dl({word, word, digits, digits}, "", 0);
    IO_line line;
    IO_flexp fx;
    IO_long l;
    IO_float f;
    int status = -99;
    argv_line(&dl.cb, "p", &line, "", &status);
    EXPECT_EQ(status, Success);
    // Text words of 300 characters are cut to 255.
    EXPECT_EQ(line.V, std::string(255, 'w'));
    argv_flexp(&dl.cb, "p", &fx, "", &status);
    EXPECT_EQ(fx.V, std::string(255, 'w'));
    argv_long(&dl.cb, "p", &l, 0, &status);
    // 2000 digits do not fit a long; the float read fails as well, and the error message keeps all
    // 2000 digits.
    EXPECT_EQ(status, IntegerOverflow);
    argv_float(&dl.cb, "p", &f, 0, &status);
    EXPECT_NE(status, Success);
    EXPECT_EQ(MorvErrorBlock().Message, digits);
}

TEST(MorvInput, OverlongAnswerFeedsTheNextPrompt)
{
    Dialogue dl({}, std::string(1500, 'a') + "\n", 1);
    IO_line a, b, c;
    int status = -99;
    captured([&] {
        // The first call reads 1023 characters and keeps 255, the second reads the remaining
        // characters, and the third gets only the line end and takes its default.
        argv_line(&dl.cb, "p", &a, "", &status);
        argv_line(&dl.cb, "p", &b, "", &status);
        argv_line(&dl.cb, "p", &c, "def", &status);
    });
    EXPECT_EQ(a.V, std::string(255, 'a'));
    EXPECT_EQ(b.V, std::string(255, 'a')); // 477 characters left, cut
    EXPECT_EQ(c.V, "def");
}

TEST(MorvInput, ArgvFilenameReadsTheBlockName)
{
    // The word is present, so the queued empty answer is never read.
    Dialogue dl({"img.kov"}, "\n", 1);
    int status = -99;
    captured([&] { argv_filename(&dl.cb, "Input", dl.ib, 1, "in.kov", &status); });
    EXPECT_EQ(status, Success);
    EXPECT_EQ(dl.ib[1].Name.V, "img.kov");
    EXPECT_EQ(dl.ib[1].Name.I, 1);
    // Only the block whose index was passed gets the name.
    EXPECT_EQ(dl.ib[0].Name.I, 0);
    EXPECT_EQ(MorvErrorBlock().RoutineName, "argv_filename");
}

TEST(MorvInput, ArgvFilenameTakesNumbersFromTheName)
{
    struct Case {
        const char* word;
        int status;
        long First, Last, FFirst, FLast;
        int FirstI, FFirstI;
    };
    // Fields after the name set First and Last, or FFirst and FLast when the name holds a '%'
    // pattern; the results show First and Last as 1 and FFirst and FLast as 1 where no field sets
    // them.
    const Case cases[] = {
        {"img.kov,5,9", Success, 5, 9, 1, 1, 1, 0},
        {"img%%%.kov,2,4", Success, 1, 1, 2, 4, 0, 1}, // a pattern: file numbers
        {"img.kov,,7", Success, 1, 7, 1, 1, 0, 0},     // an empty field changes nothing
        // a failing field is written all the same, as for the option
        {"img.kov,(1", BadParenthesis, 0, 1, 1, 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        Dialogue dl({c.word}, "", 0);
        int status = -99;
        captured([&] { argv_filename(&dl.cb, "Input", dl.ib, 1, "in.kov", &status); });
        const ImageBlock& b = dl.ib[1];
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(b.Name.V, c.word);
        EXPECT_EQ(b.First.V, c.First);
        EXPECT_EQ(b.Last.V, c.Last);
        EXPECT_EQ(b.FFirst.V, c.FFirst);
        EXPECT_EQ(b.FLast.V, c.FLast);
        EXPECT_EQ(b.First.I, c.FirstI);
        EXPECT_EQ(b.FFirst.I, c.FFirstI);
    }
}

TEST(MorvInput, DistancesAndCoordinatesConvertBetweenSystems)
{
    // User system: offset 10, pixel size 0.5; run system: offset 1, pixel size 2.
    const float UOff = 10, UPs = 0.5f, ROff = 1, RPs = 2;
    {
        Dialogue dl({"3", "3"}, "", 0);
        IO_float dist, coord;
        int status = -99;
        // A distance is scaled by RPs / UPs = 4, so 3 becomes 12.
        argv_dist(&dl.cb, IO_Image, ROff, RPs, IO_Real, UOff, UPs, "d", &dist, 0, &status);
        EXPECT_EQ(status, Success);
        EXPECT_FLOAT_EQ(dist.V, 12.0f); // 2 / 0.5 * 3
        argv_coord(&dl.cb, IO_Image, ROff, RPs, IO_Real, UOff, UPs, "c", &coord, 0, &status);
        EXPECT_EQ(status, Success);
        EXPECT_FLOAT_EQ(coord.V, -6.0f); // (3 / 0.5 - 10 + 1) * 2
    }
    {
        // Prompted: the stored value is shown in the user's system, the
        // answer is converted back.
        Dialogue dl({}, "\n3\n", 1);
        // The stored 12 is shown as 12 * 0.5 / 2 = 3, and the stored -6 as (-6 / 2 - 1 + 10) * 0.5
        // = 3; the empty answer keeps 12, and the answer 3 for the coordinate converts back to -6.
        IO_float dist{12.0f, -1}, coord{-6.0f, -1};
        int status = -99;
        std::string out = captured([&] {
            argv_dist(&dl.cb, IO_Image, ROff, RPs, IO_Real, UOff, UPs, "Dist", &dist, 0, &status);
        });
        EXPECT_EQ(out, "Input reference system is Real\nDist [3] : ");
        EXPECT_FLOAT_EQ(dist.V, 12.0f);
        out = captured([&] {
            argv_coord(&dl.cb, IO_Image, ROff, RPs, IO_Real, UOff, UPs, "Coord", &coord, 0,
                       &status);
        });
        EXPECT_EQ(out, "Input reference system is Real\nCoord [3] : ");
        EXPECT_FLOAT_EQ(coord.V, -6.0f);
        EXPECT_EQ(coord.I, 1);
    }
    {
        Dialogue dl({"3"}, "", 0);
        IO_float v;
        int status = -99;
        // A user pixel size of 0 gives DivByZero, and the word still uses up its position.
        argv_dist(&dl.cb, IO_Image, 0, 1, IO_Real, 0, 0, "d", &v, 0, &status);
        EXPECT_EQ(status, DivByZero);
        EXPECT_EQ(dl.arg_no, 1);
    }
}

TEST(MorvInput, ArgvStartDecidesPrompting)
{
    struct Case {
        int words;    // positional words after the options
        int narg;     // arguments the program reads
        int promptI;  // set by an option
        long promptV; // before the call
        long expect;
    };
    const Case cases[] = {
        {0, 3, 0, 0, 1}, {2, 3, 0, 0, 1},  {3, 3, 0, 1, 0},
        {4, 3, 0, 1, 0}, {0, 3, -1, 0, 0}, {5, 3, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.words << " words, " << c.narg << " arguments");
        // One extra word stands for the option word that arg_no = 1 marks as consumed.
        Dialogue dl(std::vector<std::string>(static_cast<std::size_t>(c.words) + 1, "w"), "", 0);
        dl.arg_no = 1; // one option word consumed
        dl.cb.Prompt = {c.promptV, c.promptI};
        argv_start(&dl.cb, c.narg);
        EXPECT_EQ(dl.cb.Prompt.V, c.expect);
    }
}

TEST(MorvInput, ArgvEndWarnsAboutExtraWords)
{
    Dialogue dl({"a", "b", "c"}, "", 0);
    dl.arg_no = 2;
    // With argc 4 and arg_no 2, words remain past the last read one, so a warning and the usage
    // line are printed and arg_no is moved to argc.
    EXPECT_EQ(captured([&] { argv_end(&dl.cb); }),
              "WARNING : prog : Too many arguments\nUsage: prog <i1nam> <onam>\n");
    EXPECT_EQ(dl.arg_no, 4);
    // arg_no 3 points at the last word, so nothing is printed.
    dl.arg_no = 3;
    EXPECT_EQ(captured([&] { argv_end(&dl.cb); }), "");
}

TEST(MorvInput, TestLevelShowsPositionAndValue)
{
    Dialogue dl({"7", "..."}, "", 0);
    // TestBit makes each argv_ call print argc, its position and the value taken or the skip.
    dl.cb.TestBit = 1;
    IO_long a, b;
    int status = -99;
    EXPECT_EQ(captured([&] { argv_long(&dl.cb, "p", &a, 1, &status); }),
              " argv_long: argc = 3, arg_no = 1\nValue = 7\n");
    EXPECT_EQ(captured([&] { argv_long(&dl.cb, "p", &b, 1, &status); }),
              " argv_long: argc = 3, arg_no = 2\n... skipped\n");
}
