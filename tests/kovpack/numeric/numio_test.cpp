/*
 * Tests the numeric text library end to end. num_str2double and num_str2long evaluate expression
 * texts and report an error value and the unconsumed tail. The formatting functions write numbers,
 * units and hex into caller buffers, and a process-wide table of named constants backs the unit
 * suffixes. num_str2prog compiles texts with variables into stack programs that num_runprog
 * executes. Several tests evaluate one expression three ways (run with variables, folded at
 * creation with the values written in, and evaluated directly) and demand the same bits; the
 * program list and the constant table are shared by every test, so the fixture and the constant
 * tests reset them.
 */
#include "numio.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// One expected outcome of num_str2double. The value is compared only when errval is NumSuccess,
// but tail must match where the parser stopped even when it fails.
struct FloatCase {
    const char* text;
    double value;
    int errval;
    const char* tail; // what is left unconsumed
};

// Presets err to -1 and tail to nullptr, so a function that never writes them fails these checks
// instead of passing by accident.
void check_float(const FloatCase& c)
{
    SCOPED_TRACE(c.text);
    const char* tail = nullptr;
    int err = -1;
    const double v = num_str2double(c.text, &tail, &err);
    EXPECT_EQ(err, c.errval);
    // Stops the case if the tail was never set, since comparing the rest of the text is
    // meaningless then.
    ASSERT_NE(tail, nullptr);
    EXPECT_STREQ(tail, c.tail);
    // EXPECT_DOUBLE_EQ allows four units in the last place, enough for results such as sin(pi/2)
    // that need not hit the literal exactly; a failing text must return exactly 0.0.
    if (c.errval == NumSuccess)
        EXPECT_DOUBLE_EQ(v, c.value);
    else
        EXPECT_EQ(v, 0.0);
}

} // namespace

TEST(Numio, Str2doubleOperatorsAndPrecedence)
{
    // Worked precedence: "-7%3" is -(7%3) = -1, because the sign binds after the remainder, while
    // "(-7)%3" takes the divisor's sign, -7 - floor(-7/3)*3 = -7 + 9 = 2. A minus straight after a
    // binary operator is not a sign, so "7%-3" stops at "-3". Comparisons and == do not chain
    // ("1<2<3" leaves "<3"), blanks are skipped only before the first operand ("1 + 2" gives 1),
    // and "(double)(7/2)" giving 3 shows the text under the cast divides as integers. "1e-400"
    // underflows to 0 without an error.
    const FloatCase cases[] = {
        {"1+2*3", 7, NumSuccess, ""},       {"(1+2)*3", 9, NumSuccess, ""},
        {"-2*3", -6, NumSuccess, ""},       {"2*(-3)", -6, NumSuccess, ""},
        {"7%3", 1, NumSuccess, ""},         {"(-7)%3", 2, NumSuccess, ""},
        {"-7%3", -1, NumSuccess, ""},       {"7%-3", 0, NumNoFloatNumber, "-3"},
        {"7%(-3)", -2, NumSuccess, ""},     {"10-4-3", 3, NumSuccess, ""},
        {"2/4/2", 0.25, NumSuccess, ""},    {"1<2", 1, NumSuccess, ""},
        {"1<2<3", 1, NumSuccess, "<3"},     {"2<=2", 1, NumSuccess, ""},
        {"3>=4", 0, NumSuccess, ""},        {"3>2", 1, NumSuccess, ""},
        {"1==1", 1, NumSuccess, ""},        {"1!=1", 0, NumSuccess, ""},
        {"1==1==1", 1, NumSuccess, "==1"},  {"1&&0", 0, NumSuccess, ""},
        {"0||2", 1, NumSuccess, ""},        {"!0", 1, NumSuccess, ""},
        {"!3", 0, NumSuccess, ""},          {"1?2:3", 2, NumSuccess, ""},
        {"0?2:3", 3, NumSuccess, ""},       {"0?2:(1?4:5)", 4, NumSuccess, ""},
        {"1.5e3", 1500, NumSuccess, ""},    {".5", 0.5, NumSuccess, ""},
        {"  \t4", 4, NumSuccess, ""},       {"1 + 2", 1, NumSuccess, " + 2"},
        {"2,3", 2, NumSuccess, ",3"},       {"(double)(7/2)", 3, NumSuccess, ""},
        {"(double)3*2", 6, NumSuccess, ""}, {"1e-400", 0, NumSuccess, ""},
    };
    for (const FloatCase& c : cases) check_float(c);
}

TEST(Numio, Str2doubleErrorsLeaveDefinedTail)
{
    // Parse errors leave the tail at the offending text ("3)" at ")", "xyz" at its start), while
    // errors found after the whole text is read, such as a division by zero or an unclosed
    // parenthesis, leave it at the end. "0?1/0:2" still fails with NumDivByZero though the false
    // branch is chosen. "1?2?3:4:5" stops at "?3:4:5", so a condition cannot be nested
    // unparenthesised in the middle branch, and "-1e999" leaves "1e999" because the sign was
    // already taken when the number overflowed.
    const FloatCase cases[] = {
        {"2*-3", 0, NumNoFloatNumber, "-3"},
        {"0?1/0:2", 0, NumDivByZero, ""},
        {"1/0", 0, NumDivByZero, ""},
        {"5%0", 0, NumDivByZero, ""},
        {"3)", 0, NumBadParenthesis, ")"},
        {"(3", 0, NumBadParenthesis, ""},
        {"((1)", 0, NumBadParenthesis, ""},
        {"(1 2)", 0, NumBadParenthesis, " 2)"},
        {"1?2", 0, NumScanError, ""},
        {"1?2?3:4:5", 0, NumScanError, "?3:4:5"},
        {"", 0, NumNoFloatNumber, ""},
        {"   ", 0, NumNoFloatNumber, ""},
        {"+", 0, NumNoFloatNumber, ""},
        {"*2", 0, NumNoFloatNumber, "*2"},
        {"1+", 0, NumNoFloatNumber, ""},
        {"!!1", 0, NumNoFloatNumber, "!1"},
        {"xyz", 0, NumNoFloatNumber, "xyz"},
        {"_x", 0, NumNoVariable, "_x"},
        {"foo(1)", 0, NumNoFloatFunction, "foo(1)"},
        {"sin(1", 0, NumBadParenthesis, ""},
        {"atan2(1 2)", 0, NumCommaExpected, " 2)"},
        {"1e400", 0, NumNoFloatNumber, "1e400"},
        {"-1e999", 0, NumNoFloatNumber, "1e999"},
        {".", 0, NumNoFloatNumber, "."},
    };
    for (const FloatCase& c : cases) check_float(c);
}

TEST(Numio, Str2doubleAbsentTextAndNullPointers)
{
    int err = -1;
    // A null text counts as no number at all and still reports through err.
    EXPECT_EQ(num_str2double(nullptr, nullptr, &err), 0.0);
    EXPECT_EQ(err, NumNoFloatNumber);
    // Null tail and error pointers are accepted; the value still comes back.
    EXPECT_DOUBLE_EQ(num_str2double("2*4", nullptr, nullptr), 8.0);
}

TEST(Numio, Str2doubleHostileTexts)
{
    // Long digit runs read as one number; deep nesting is refused, not a stack overflow.
    const std::string digits(100000, '9');
    // digits is 100000 nines read as one number of about 1e100000, which overflows the double
    // range and fails as no number.
    const char* tail = nullptr;
    int err = -1;
    EXPECT_EQ(num_str2double(digits.c_str(), &tail, &err), 0.0);
    EXPECT_EQ(err, NumNoFloatNumber); // 1e100000 is beyond the double range
    // The same nines after "0." round up to exactly 1.0 and consume the whole text, so a long
    // fraction is not an error.
    const std::string small = "0." + digits;
    EXPECT_DOUBLE_EQ(num_str2double(small.c_str(), &tail, &err), 1.0);
    EXPECT_EQ(err, NumSuccess);
    EXPECT_EQ(*tail, '\0');

    // Nesting depth is limited somewhere between 50 and 100000 levels: the deep text is refused
    // with NumBadParenthesis rather than recursing through every level.
    const std::string deep = std::string(100000, '(') + "1" + std::string(100000, ')');
    num_str2double(deep.c_str(), &tail, &err);
    EXPECT_EQ(err, NumBadParenthesis);
    // 20000 (round)(double) pairs are refused the same way, so casts count against the same depth
    // limit in the integer grammar too.
    std::string chain;
    for (int i = 0; i < 20000; ++i) chain += "(round)(double)";
    chain += "1";
    num_str2long(chain.c_str(), &tail, &err);
    EXPECT_EQ(err, NumBadParenthesis);
    const std::string ok = std::string(50, '(') + "2" + std::string(50, ')');
    // Fifty levels still evaluate, showing the limit lies above ordinary use.
    EXPECT_EQ(num_str2double(ok.c_str(), &tail, &err), 2.0);
    EXPECT_EQ(err, NumSuccess);
}

TEST(Numio, NaNCountsAsTrueAndComparesFalse)
{
    int err = -1;
    // 10 from the condition, 0 from ==, 2 from !=, 0 from !, 8 from &&.
    NumProg* p = num_str2prog("nan", "(_x?1:2)*10+(_x==_x)+2*(_x!=_x)+4*!_x+8*(_x&&1)", nullptr,
                              &err, 1, "x");
    // num_runprog takes the variable values as trailing arguments in the order of the names given
    // to num_str2prog; here the one value is x.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(num_runprog(p, &err, NAN), 20.0);
    EXPECT_EQ(err, NumSuccess);
    EXPECT_EQ(num_runprog(p, &err, 0.0), 25.0); // 20 + 1 + 0 + 4 + 0
    numprog_free(p);
    // A minus on the literal 0 keeps the sign, giving -0 rather than +0.
    EXPECT_TRUE(std::signbit(num_str2double("-0", nullptr, &err)));
}

TEST(Numio, Str2longGrammar)
{
    struct Case {
        const char* text;
        long value;
        int errval;
        const char* tail;
    };
    // Integer grammar: / truncates toward zero ((-7)/2 is -3) and % follows it ((-7)%3 and -7%3
    // are both -1), unlike the double grammar. TRUE, yes, No and false read case-insensitively as
    // 1 and 0; (round) rounds 2.5 up to 3 and (long int) truncates 2.7 to 2, while a minus after
    // the cast is not read. A fraction stops the scan at its point ("1.5" leaves ".5") and digits
    // directly followed by letters are a scan error.
    const Case cases[] = {
        {"7/2", 3, NumSuccess, ""},
        {"(-7)/2", -3, NumSuccess, ""},
        {"(-7)%3", -1, NumSuccess, ""},
        {"-7%3", -1, NumSuccess, ""},
        {"2+3*4", 14, NumSuccess, ""},
        {"(2+3)*4", 20, NumSuccess, ""},
        {"TRUE", 1, NumSuccess, ""},
        {"No", 0, NumSuccess, ""},
        {"yes", 1, NumSuccess, ""},
        {"false", 0, NumSuccess, ""},
        {"(round)2.5", 3, NumSuccess, ""},
        {"(round)2_kByte", 2000, NumSuccess, ""},
        {"(long int)2.7", 2, NumSuccess, ""},
        {"(long int)-2.7", 0, NumNoFloatNumber, "-2.7"},
        {"floor(2.7)*2", 4, NumSuccess, ""},
        {"sqrt(2.25)", 2, NumSuccess, ""},
        {"kByte", 1000, NumSuccess, ""},
        {"12abc", 0, NumScanError, "abc"},
        {"1.5", 0, NumScanError, ".5"},
        {"3 4", 3, NumSuccess, " 4"},
        {"3,4", 3, NumSuccess, ",4"},
        {"3;4", 3, NumSuccess, ";4"},
        {"3)", 0, NumBadParenthesis, ")"},
        {"(3", 0, NumBadParenthesis, ""},
        {"1/0", 0, NumDivByZero, ""},
        {"1%0", 0, NumDivByZero, ""},
        {"", 0, NumNoFloatNumber, ""},
        {"9223372036854775807", 9223372036854775807L, NumSuccess, ""},
        {"9223372036854775808", 0, NumIntegerOverflow, ""},
        {"99999999999999999999999", 0, NumIntegerOverflow, ""},
        {"9223372036854775807+1", 0, NumIntegerOverflow, ""},
        {"4611686018427387904*2", 0, NumIntegerOverflow, ""},
        {"(-9223372036854775807-1)/(-1)", 0, NumIntegerOverflow, ""},
        {"(-9223372036854775807-1)%(-1)", 0, NumSuccess, ""},
        {"(long int)1e19", 0, NumIntegerOverflow, ""},
        {"(round)9223372036854775807.0", 0, NumIntegerOverflow, ""},
        {"(long int)inf", 0, NumIntegerOverflow, ""},
        {"NA", 0, NumIntegerOverflow, ""},
    };
    // Every result outside long fails with NumIntegerOverflow: LONG_MAX + 1 as text or as a sum,
    // 2^62 * 2, a cast of 1e19, inf or NA, and LONG_MIN / -1; LONG_MIN % -1 is accepted and gives
    // 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const char* tail = nullptr;
        int err = -1;
        const long v = num_str2long(c.text, &tail, &err);
        EXPECT_EQ(err, c.errval);
        ASSERT_NE(tail, nullptr);
        EXPECT_STREQ(tail, c.tail);
        // Only successful cases compare the value; a failing case's return is left unchecked here,
        // unlike check_float.
        if (c.errval == NumSuccess) {
            EXPECT_EQ(v, c.value);
        }
    }
}

TEST(Numio, Errval2strCutsAndCoversUnknownValues)
{
    std::array<char, 64> buf{};
    // The message is written into the caller's buffer and that buffer is returned.
    EXPECT_STREQ(num_errval2str(buf, NumSuccess), "success");
    EXPECT_STREQ(num_errval2str(buf, NumDivByZero), "division by zero");
    EXPECT_STREQ(num_errval2str(buf, NumNoAccumulator), "not enough program registers");
    // NumVariableError, 99 and -1 all give the same generic text as values with no message of
    // their own.
    EXPECT_STREQ(num_errval2str(buf, NumVariableError), "unknown error value");
    EXPECT_STREQ(num_errval2str(buf, 99), "unknown error value");
    EXPECT_STREQ(num_errval2str(buf, -1), "unknown error value");
    // A five-byte buffer cuts the message to four characters and a terminator; an empty span gives
    // nullptr and writes nothing.
    std::array<char, 5> small{};
    EXPECT_STREQ(num_errval2str(small, NumSuccess), "succ");
    EXPECT_EQ(num_errval2str(std::span<char>(), NumSuccess), nullptr);
}

TEST(Numio, StrncasecmpComparesLowerCaseForms)
{
    // Both texts are compared in lower case over at most n characters: "ABC" and "abd" are equal
    // over 2 and differ at the third, where c sorts before d.
    EXPECT_EQ(num_strncasecmp("ABC", "abd", 2), 0);
    EXPECT_LT(num_strncasecmp("ABC", "abd", 3), 0);
    EXPECT_GT(num_strncasecmp("b", "A", 5), 0);
    EXPECT_EQ(num_strncasecmp("Yes", "yes", 10), 0);
    EXPECT_LT(num_strncasecmp("ye", "yes", 10), 0);
    // A shorter text sorts before a longer one it begins, and a null text compares equal to the
    // empty one.
    EXPECT_EQ(num_strncasecmp(nullptr, "", 3), 0);
}

TEST(Numio, Double2strWritesUnitsThatReadBack)
{
    std::array<char, 64> buf{};
    int err = -1;
    // The value is divided by the unit's value and written with the given significant digits,
    // joined by an underscore: 0.0015 m is 1.5 mm.
    EXPECT_STREQ(num_double2str(buf, 0.0015, "mm", 3, &err), "1.5_mm");
    EXPECT_EQ(err, NumSuccess);
    // A unit that is an expression is parenthesised so the text reads back as one factor; mm+1 is
    // 1.001 m, and 0.0015 / 1.001 = 0.0014985 rounds to 0.0015 at three digits.
    ASSERT_NE(num_double2str(buf, 0.0015, "mm+1", 3, &err), nullptr);
    EXPECT_STREQ(buf.data(), "0.0015_(mm+1)");
    // A unit text evaluating to zero fails as a division by zero, and an unknown unit as no
    // number; both return nullptr.
    EXPECT_EQ(num_double2str(buf, 1.0, "0_mm", 3, &err), nullptr);
    EXPECT_EQ(err, NumDivByZero);
    EXPECT_EQ(num_double2str(buf, 1.0, "furlong", 3, &err), nullptr);
    EXPECT_EQ(err, NumNoFloatNumber);
    // With ndigits 0 six significant digits are written in %g style, so 123456789 becomes
    // 1.23457e+08, while 12 digits write the integer in full.
    EXPECT_STREQ(num_double2str(buf, 123456789, nullptr, 0, &err), "1.23457e+08");
    EXPECT_STREQ(num_double2str(buf, 123456789, "", 12, &err), "123456789");
    // The smallest denormal has hundreds of significant digits: more than 80 are never written.
    std::array<char, NumBUFLEN> d80{}, d100{}, d79{};
    // Precision is capped at 80 significant digits: asking for 100, or for -100, gives the same
    // text as 80, and 79 gives one character fewer.
    ASSERT_NE(num_double2str(d80, 4.9406564584124654e-324, nullptr, 80, &err), nullptr);
    ASSERT_NE(num_double2str(d100, 4.9406564584124654e-324, nullptr, -100, &err), nullptr);
    ASSERT_NE(num_double2str(d79, 4.9406564584124654e-324, nullptr, 79, &err), nullptr);
    EXPECT_STREQ(d100.data(), d80.data());
    EXPECT_EQ(std::string(d80.data()).size(), std::string(d79.data()).size() + 1);

    // Round trips through the evaluator, with and without units.
    const double values[] = {0.0015, -2.5e-7, 123456.789, 1e200, 0.1, 3.0e-20};
    const char* units[] = {nullptr, "mm", "keV", "deg", "mm2", "km+1"};
    // Seventeen significant digits make every value read back within one part in 1e15, unit suffix
    // included; km+1 checks the parenthesised unit form through the evaluator.
    for (const double v : values)
        for (const char* u : units) {
            SCOPED_TRACE(std::to_string(v) + " " + (u ? u : "(none)"));
            ASSERT_NE(num_double2str(buf, v, u, 17, &err), nullptr);
            const double back = num_str2double(buf.data(), nullptr, &err);
            EXPECT_EQ(err, NumSuccess);
            EXPECT_NEAR(back, v, std::fabs(v) * 1e-15);
        }
}

TEST(Numio, FormattingRefusesShortBuffers)
{
    int err = -1;
    // "1.5_mm" needs 7 characters with the terminator, "-42" needs 4.
    std::array<char, 7> fits{};
    // Sizes include the terminator: 7 bytes hold "1.5_mm" exactly and 6 do not, and a refusal
    // returns nullptr with NumWriteError rather than a cut text.
    EXPECT_NE(num_double2str(fits, 0.0015, "mm", 3, &err), nullptr);
    std::array<char, 6> one_short{};
    EXPECT_EQ(num_double2str(one_short, 0.0015, "mm", 3, &err), nullptr);
    EXPECT_EQ(err, NumWriteError);
    std::array<char, 8> paren_short{};
    EXPECT_EQ(num_double2str(paren_short, 0.0015, "mm+1", 3, &err), nullptr); // 0.0015_(mm+1)
    EXPECT_EQ(err, NumWriteError);
    std::array<char, 5> number_short{};
    // "1.23457e+08" needs 12 bytes, so five are far too few.
    EXPECT_EQ(num_double2str(number_short, 123456789, nullptr, 0, &err), nullptr);
    EXPECT_EQ(err, NumWriteError);

    std::array<char, 4> four{};
    // Integer texts follow the same rule: "-42" needs 4 bytes with its terminator.
    EXPECT_STREQ(num_long2str(four, -42, &err), "-42");
    EXPECT_EQ(err, NumSuccess);
    std::array<char, 3> three{};
    EXPECT_EQ(num_long2str(three, -42, &err), nullptr);
    EXPECT_EQ(err, NumWriteError);
    // "0xff" needs 5 bytes, so three are refused as well.
    EXPECT_EQ(num_long2hex(three, 255, &err), nullptr);
    EXPECT_EQ(err, NumWriteError);
}

TEST(Numio, IntegerAndHexTexts)
{
    std::array<char, 32> buf{};
    int err = -1;
    // LONG_MIN is written with its sign and all 19 digits.
    EXPECT_STREQ(num_long2str(buf, -42, &err), "-42");
    EXPECT_STREQ(num_long2str(buf, LONG_MIN, &err), "-9223372036854775808");
    EXPECT_STREQ(num_long2hex(buf, 255, &err), "0xff");
    // -1 is written as the full 64-bit two's-complement pattern of long, sixteen f digits.
    EXPECT_STREQ(num_long2hex(buf, -1, &err), "0xffffffffffffffff");
    struct Case {
        double value;
        int ndigits;
        const char* text;
    };
    // num_double2hex writes the integer part of a double, zero-padded to ndigits; negatives appear
    // in two's complement only as wide as needed, so -1 is "0xffff" at width 4 and "0xf" at width
    // 0. A zero integer part with no width gives bare "0x" (0.5), yet 0 itself gives "0x0", and
    // 65535.9 truncates to "0xffff".
    const Case cases[] = {
        {255, 0, "0xff"}, {255, 4, "0x00ff"},  {-1, 4, "0xffff"},   {-2, 4, "0xfffe"},
        {0, 0, "0x0"},    {0.5, 0, "0x"},      {4096, 0, "0x1000"}, {65535.9, 0, "0xffff"},
        {-1, 0, "0xf"},   {-256, 4, "0xff00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_STREQ(num_double2hex(buf, c.value, c.ndigits, &err), c.text);
        EXPECT_EQ(err, NumSuccess);
    }
    // One digit needs "0x", the digit and a terminator, four bytes in all, so three are refused.
    std::array<char, 3> tiny{};
    EXPECT_EQ(num_double2hex(tiny, 1, 0, &err), nullptr);
    EXPECT_EQ(err, NumWriteError);
}

TEST(Numio, Double2hexWritesTheWholeNumberOrNothing)
{
    struct Case {
        double value;
        int ndigits;
        std::size_t buflen;
        const char* text; // nullptr: refused with NumWriteError
    };
    // Expected texts too long to write out: DBL_MAX is the 14 hex digits fffffffffffff8 followed
    // by 242 zeros, 258 characters with the prefix and so 259 bytes with the terminator. wide255
    // is 255 padded to 257 digits and wide_minus2 is -2 as 256 digits.
    const std::string zeros242(242, '0'), zeros255(255, '0'), fs254(254, 'f');
    const std::string dbl_max = "0xfffffffffffff8" + zeros242; // (2^53 - 1) * 2^971
    const std::string wide255 = "0x" + zeros255 + "ff";
    const std::string wide_minus2 = "0x" + fs254 + "fe";
    // A negative text must begin with a digit of 8 or more to read back as negative: -8 fits in
    // the lone digit 8, -9 needs "f7" and -16 needs "f0". At width 2 and four bytes -16 is
    // refused, as are DBL_MAX at 258 bytes, 255 at width 257 without room, INT_MIN as the width of
    // a negative value, the infinities and NaN; INT_MIN for 1 acts as no width.
    const Case cases[] = {
        {65535, 0, 7, "0xffff"},
        {65535, 0, 6, nullptr}, // room for three digits only
        {255, 4, 7, "0x00ff"},
        {255, 4, 6, nullptr},
        {-1, 4, 6, nullptr},
        {-16, 0, 32, "0xf0"}, // complement of 15: "0x0" would read as 0
        {-9, 0, 32, "0xf7"},
        {-8, 0, 32, "0x8"},
        {-17, 0, 32, "0xef"},
        {-129, 0, 32, "0xf7f"},
        {-16, 3, 32, "0xff0"},
        {-16, 2, 4, nullptr},
        {-1.5, 0, 32, "0xf"}, // the integer part -1
        {-0.5, 0, 32, "0x"},  // the integer part 0, like 0.5
        {-0.5, 2, 32, "0x00"},
        {-0x1p54, 0, 32, "0xc0000000000000"}, // -2^54 + 1 is not a double
        {-0x1p53 - 2, 0, 32, "0xdffffffffffffe"},
        {0x1p60 + 256, 0, 32, "0x1000000000000100"},
        {DBL_MAX, 0, 259, dbl_max.c_str()},
        {DBL_MAX, 0, 258, nullptr},
        {255, 257, 260, wide255.c_str()}, // more digits than a power of 16 can place
        {255, 257, 259, nullptr},
        {255, 257, 32, nullptr},
        {-2, -256, 259, wide_minus2.c_str()},
        {-2, 300, 64, nullptr},
        {1, INT_MIN, 64, "0x1"},
        {-1, INT_MIN, 64, nullptr},
        {INFINITY, 0, 32, nullptr},
        {-INFINITY, 4, 32, nullptr},
        {NAN, 0, 32, nullptr},
    };
    for (const Case& c : cases) {
        char what[80];
        std::snprintf(what, sizeof what, "%.17g ndigits %d buflen %zu", c.value, c.ndigits,
                      c.buflen);
        SCOPED_TRACE(what);
        // The buffer is filled with X so a refusal can be seen to clear its first byte instead of
        // leaving part of a number.
        std::vector<char> buf(c.buflen, 'X');
        int err = -1;
        const char* text = num_double2hex(buf, c.value, c.ndigits, &err);
        if (c.text == nullptr) {
            EXPECT_EQ(text, nullptr);
            EXPECT_EQ(err, NumWriteError);
            EXPECT_EQ(buf[0], '\0'); // no part of a number is left behind
        } else {
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(err, NumSuccess);
            EXPECT_EQ(std::string(text), c.text);
        }
    }

    // Integers read back from their text: negative texts sign-extended from the leading digit,
    // which for them is 8 or more and for the shortest text not preceded by a needless f.
    std::mt19937_64 rng(4711);
    for (int i = 0; i < 20000; ++i) {
        // A 53-bit random value moved down to [-2^52, 2^52), exact as a double; a shift of up to
        // 10 bits keeps it an integer below 2^63 in magnitude.
        const long long mantissa = static_cast<long long>(rng() >> 11) - (1LL << 52);
        const int shift = static_cast<int>(rng() % 11);
        // The product is formed in __int128 so the exact integer is known independently of the
        // double conversion.
        const __int128 n = static_cast<__int128>(mantissa) * (1LL << shift);
        const double value = std::ldexp(static_cast<double>(mantissa), shift);
        std::array<char, 24> buf{};
        int err = -1;
        const char* text = num_double2hex(buf, value, 0, &err);
        ASSERT_NE(text, nullptr) << value;
        ASSERT_EQ(std::strncmp(text, "0x", 2), 0);
        const std::string hex(text + 2);
        ASSERT_FALSE(hex.empty());
        __int128 back = 0;
        // Reads the digits back as an unsigned number; for a negative text the subtraction below
        // removes 16^digits, undoing the two's complement at the text's own width, so "f7" becomes
        // 247 - 256 = -9.
        for (const char ch : hex) back = back * 16 + (ch <= '9' ? ch - '0' : ch - 'a' + 10);
        const int lead = hex[0] <= '9' ? hex[0] - '0' : hex[0] - 'a' + 10;
        if (n < 0) {
            // A negative text starts at 8 or above and never with an f followed by a digit of 8 or
            // more, since that f could be dropped and the rest would still read negative, so the
            // text is the shortest.
            ASSERT_GE(lead, 8) << hex;
            if (hex.size() > 1) {
                ASSERT_FALSE(hex[0] == 'f' && hex[1] >= '8') << hex;
            }
            back -= static_cast<__int128>(1) << (4 * hex.size());
        } else if (hex.size() > 1) {
            // A positive text of more than one digit carries no leading zero.
            ASSERT_NE(hex[0], '0') << hex;
        }
        ASSERT_EQ(static_cast<long long>(back), static_cast<long long>(n)) << hex;
        // One place less than the text needs is refused.
        std::vector<char> short_buf(hex.size() + 2, 'X');
        if (short_buf.size() > 3) {
            EXPECT_EQ(num_double2hex(short_buf, value, 0, &err), nullptr);
            EXPECT_EQ(err, NumWriteError);
        }
    }
}

// ---- Functions, constants and units -------------------------------------------------------

TEST(Numio, FunctionsAndTheirDomains)
{
    const double pi = 3.141592653589793;
    // Functions need their argument list directly after the name, names are case-sensitive, and pi
    // is also accepted bare, so "pi(1)" fails at its argument. round moves halves toward positive
    // infinity: 2.5 gives 3 and -2.5 gives -2. Domain errors cover log(0), log10(-1), sqrt(-1),
    // asin(2), acos(-1.5), pow(0,-1) and a negative base with a non-integer exponent such as 1/3,
    // while pow(-2,-2) with an integer exponent is 0.25.
    const FloatCase cases[] = {
        {"rad(180)", pi, NumSuccess, ""},
        {"deg(pi())", 180, NumSuccess, ""},
        {"pi()", pi, NumSuccess, ""},
        {"pi", pi, NumSuccess, ""},
        {"sin(pi/2)", 1, NumSuccess, ""},
        {"cos(0)", 1, NumSuccess, ""},
        {"tan(pi/4)", 1, NumSuccess, ""},
        {"asin(1)", pi / 2, NumSuccess, ""},
        {"acos(1)", 0, NumSuccess, ""},
        {"atan(1)", pi / 4, NumSuccess, ""},
        {"atan2(1,0)", pi / 2, NumSuccess, ""},
        {"atan2(0,-1)", pi, NumSuccess, ""},
        {"sinh(0)+cosh(0)+tanh(0)", 1, NumSuccess, ""},
        {"floor(-1.5)", -2, NumSuccess, ""},
        {"ceil(-1.5)", -1, NumSuccess, ""},
        {"abs(-3)", 3, NumSuccess, ""},
        {"exp(0)", 1, NumSuccess, ""},
        {"log(e)", 1, NumSuccess, ""},
        {"log10(1000)", 3, NumSuccess, ""},
        {"pow(-2,3)", -8, NumSuccess, ""},
        {"pow(2,-2)", 0.25, NumSuccess, ""},
        {"pow(-2,-2)", 0.25, NumSuccess, ""},
        {"pow(0,0)", 1, NumSuccess, ""},
        {"pow(0,2)", 0, NumSuccess, ""},
        {"sqrt(9)", 3, NumSuccess, ""},
        {"round(2.5)", 3, NumSuccess, ""},
        {"round(-2.5)", -2, NumSuccess, ""},
        {"gamma(5)", 24, NumSuccess, ""},
        {"min(1,2)", 1, NumSuccess, ""},
        {"max(1,2)", 2, NumSuccess, ""},
        {"degC2K(0)", 273.15, NumSuccess, ""},
        {"K2degC(0)", -273.15, NumSuccess, ""},
        {"degF2K(212)", 373.15, NumSuccess, ""},
        {"K2degF(373.15)", 212, NumSuccess, ""},
        {"degK2K(5)+K2degK(5)", 10, NumSuccess, ""},
        {"degF2degC(212)", 100, NumSuccess, ""},
        {"degC2degF(100)", 212, NumSuccess, ""},
        {"max(min(3,sqrt(16)),2)", 3, NumSuccess, ""},
        {"log(0)", 0, NumDomainError, ""},
        {"log10(-1)", 0, NumDomainError, ""},
        {"sqrt(-1)", 0, NumDomainError, ""},
        {"asin(2)", 0, NumDomainError, ""},
        {"acos(-1.5)", 0, NumDomainError, ""},
        {"pow(0,-1)", 0, NumDomainError, ""},
        {"pow(-8,1/3)", 0, NumDomainError, ""},
        {"pi(1)", 0, NumBadParenthesis, "1)"},
        {"Sin(1)", 0, NumNoFloatFunction, "Sin(1)"},
        {"sin (1)", 1, NumSuccess, "in (1)"}, // not a call: "s" (one second) is read
        {"pow(2)", 0, NumCommaExpected, ")"},
        {"pow(2,3", 0, NumBadParenthesis, ""},
    };
    // Each case runs through check_float, so failing functions must also return 0.0 and name their
    // tail.
    for (const FloatCase& c : cases) check_float(c);
}

TEST(Numio, ConstantTableHasEveryKeyWithSIValues)
{
    const DPConstant* c = nullptr;
    // Search mode 0 looks up the whole text as a key, returning 0 on a hit and -1 on a miss; once
    // built the table holds 595 keys.
    ASSERT_EQ(dpconstant_search("c", &c, 0), 0); // builds the table on first use
    EXPECT_EQ(dpconstant_count(), 595);
    EXPECT_EQ(c->Value, 299792458.0);
    // Unit texts are a number, an underscore and a key. Prefixed squared and cubed keys raise the
    // prefix to their power, so 1_Ym3 is (1e24)^3 = 1e72 and 1_ym2 is 1e-48. h is the Planck
    // constant while hr is the hour, 9_degF is a 5 kelvin interval, and inf is DBL_MAX.
    struct Case {
        const char* text;
        double value;
    };
    // Values from the SI definitions, and relations between units that must hold.
    const Case cases[] = {
        {"5_mm", 0.005},
        {"1_km2", 1e6},
        {"2_cm3", 2e-6},
        {"1_ml", 1e-6},
        {"3_ms", 0.003},
        {"1_kg", 1},
        {"1_hPa", 100},
        {"10_keV", 1.60217653e-15},
        {"1_mG", 1e-7},
        {"1_hr", 3600},
        {"1_h", 6.6260693e-34},
        {"1_d/1_hr", 24},
        {"1_min*60/1_hr", 1},
        {"1_ft/1_in", 12},
        {"1_yd/1_ft", 3},
        {"1_mile/1_yd", 1760},
        {"1_l/1_dm3", 1},
        {"1_ha/1_hm2", 1},
        {"1_a/1_m2", 100},
        {"1_kcal", 4186.8},
        {"1_bar/1_Pa", 1e5},
        {"1_lbf/(1_lb*1_ga)", 1},
        {"1_psi*1_in*1_in/1_lbf", 1},
        {"1_at*1_cm2/(1_kg*1_ga)", 1},
        {"1_KiByte", 1024},
        {"1_YiByte/1_ZiByte", 1024},
        {"9_degF", 5},
        {"30_deg/1_rad", 0.5235987755982988},
        {"60_arcmin/1_deg", 1},
        {"1_Ym3", 1e72},
        {"1_ym3", 1e-72},
        {"1_Ym2", 1e48},
        {"1_ym2", 1e-48},
        {"1_YHz", 1e24},
        {"1_yA", 1e-24},
        {"1_um", 1e-6},
        {"1_nm2", 1e-18},
        {"1_kn*1_hr/1_sm", 1},
        {"1_mm2", 1e-6}, // the key of square millimetres, not mm followed by 2
        {"1_min", 60},   // not m followed by "in"
        {"1_inf", DBL_MAX},
    };
    // Each text must be consumed whole and agree within two parts in 1e9 of the listed value.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        const char* tail = nullptr;
        int err = -1;
        const double v = num_str2double(k.text, &tail, &err);
        EXPECT_EQ(err, NumSuccess);
        EXPECT_STREQ(tail, "");
        EXPECT_NEAR(v, k.value, std::fabs(k.value) * 2e-9);
    }
    // No zepto prefix for squared units: zm is read and "2" is left.
    const char* tail = nullptr;
    int err = -1;
    EXPECT_DOUBLE_EQ(num_str2double("1_zm2", &tail, &err), 1e-21);
    EXPECT_STREQ(tail, "2");
}

TEST(Numio, ConstantInsertReplacesAndSearchModesDiffer)
{
    const DPConstant* c = nullptr;
    ASSERT_EQ(dpconstant_search("mmHg", &c, 1), 0); // prefix lookup: longest key "mm"
    EXPECT_EQ(c->Key, "mm");
    // Mode 0 needs an exact key, and mmHg is not one until it is inserted below; xyz has no key as
    // a prefix, so mode 1 misses too.
    EXPECT_EQ(dpconstant_search("mmHg", &c, 0), -1);
    EXPECT_EQ(dpconstant_search("xyz", &c, 1), -1);

    // Inserting an existing key overwrites its value and keeps the count at 595; the change is
    // global, so 2_mm now reads as 10.
    ASSERT_EQ(dpconstant_insert("test", "m", "mm", 5.0, &c), 0);
    EXPECT_EQ(dpconstant_count(), 595); // replaced, not added
    EXPECT_EQ(num_str2double("2_mm", nullptr, nullptr), 10.0);
    ASSERT_EQ(dpconstant_insert("test", "m", "mmHg", 133.322387415, &c), 0);
    EXPECT_NEAR(num_str2double("1_mmHg", nullptr, nullptr), 133.322387415, 1e-9);
    const std::string long_name(64, 'q');
    // A 64-character key is refused with -1.
    EXPECT_EQ(dpconstant_insert_unit("test", "q", long_name.c_str(), 1.0), -1);

    // Releasing the table rebuilds it on the next lookup with the original values.
    dpconstant_free();
    EXPECT_EQ(dpconstant_count(), 0);
    // After the release the next lookup rebuilds the table, so mm is 0.001 m again and the 595
    // keys no longer include mmHg.
    EXPECT_EQ(num_str2double("2_mm", nullptr, nullptr), 0.002);
    EXPECT_EQ(dpconstant_count(), 595);
}

TEST(Numio, DebugLevelKeepsQuantitiesForPrinting)
{
    dpconstant_free();
    // The debug level is raised only while dpconstant_init builds the table and reset before
    // printing, yet quantities and units are still printed, so they are kept from the build.
    numio_debug(1);
    dpconstant_init();
    numio_debug(0);
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    // Prints the table twice, terse lines and then one block per key, into a temporary file read
    // back below.
    dpconstant_print(out, 1, 0);
    dpconstant_print(out, 1, 1);
    std::rewind(out);
    std::string text;
    for (int ch; (ch = std::fgetc(out)) != EOF;) text += static_cast<char>(ch);
    std::fclose(out);
    EXPECT_NE(text.find("   'mm' = 0.001 m (length)\n"), std::string::npos);
    EXPECT_NE(text.find("   'inf' = 1.79769e+308 (infinity)\n"), std::string::npos);
    // Descending key order: the first key is the greatest, the last the smallest.
    EXPECT_EQ(text.find("   'zs' = "), 0u);
    // The block of the first key zs shows its value, quantity and unit, and that no key precedes
    // it.
    EXPECT_NE(text.find("   Key               = zs\n"
                        "   Value             = 1e-21\n"
                        "   Quantity       = time\n"
                        "   Unit           = s\n"
                        "   Previous Key      = (no previous dpconstant)\n"),
              std::string::npos);
    dpconstant_free();
}

// ---- Compiled programs ----------------------------------------------------------------------

namespace {

// One expected instruction; Value is compared only for PUSHVAL, so 0 stands in any other command's
// place.
struct Op {
    int Command;
    double Value; // compared for PUSHVAL only
};

// The size check is an ASSERT, so the loop never indexes past a shorter instruction list.
void expect_instructions(const NumProg* p, std::initializer_list<Op> ops)
{
    ASSERT_EQ(p->InstructionList.size(), ops.size());
    std::size_t i = 0;
    for (const Op& op : ops) {
        SCOPED_TRACE(i);
        const NumInstr& in = p->InstructionList[i++];
        EXPECT_EQ(in.Command, op.Command);
        if (op.Command == NumCmd::PUSHVAL) {
            EXPECT_EQ(in.Value, op.Value);
        }
    }
}

// Rewinds, reads to the end and closes the stream, so the caller must not use it afterward.
std::string read_all(FILE* f)
{
    std::rewind(f);
    std::string text;
    for (int ch; (ch = std::fgetc(f)) != EOF;) text += static_cast<char>(ch);
    std::fclose(f);
    return text;
}

// The bits of a double: equal values must also agree in the sign of zero.
std::uint64_t bits(double v)
{
    return std::bit_cast<std::uint64_t>(v);
}

// A value as an operand of an expression text, read back to the same bits.
std::string operand(double v)
{
    // %.17g gives enough digits for any double to read back to the same value, and the parentheses
    // keep a negative operand from following an operator, where a minus is not read as a sign.
    char text[64];
    std::snprintf(text, sizeof text, "(%.17g)", v);
    return text;
}

// Texts for values an expression cannot write as a number: infinity is beyond the largest
// double ("inf"), and their difference is not a number.
std::string written(double v)
{
    if (std::isnan(v)) return "(inf*10-inf*10)";
    if (std::isinf(v)) return v > 0 ? "(inf*10)" : "(-inf*10)";
    return operand(v);
}

// Runs text as a program of the variables x and y, folds it with the values written in, and
// evaluates that text directly: each must give `expected` to the bit (any NaN for a NaN), or
// fail with errval.
void expect_every_way(const char* text, double x, double y, double expected, int errval)
{
    SCOPED_TRACE(std::string(text) + " x=" + written(x) + " y=" + written(y));
    const auto check = [&](const char* how, double v, int err) {
        SCOPED_TRACE(how);
        EXPECT_EQ(err, errval);
        if (errval != NumSuccess) return;
        if (std::isnan(expected))
            EXPECT_TRUE(std::isnan(v)) << v;
        else
            EXPECT_EQ(bits(v), bits(expected)) << v;
    };
    int err = -1;
    NumProg* p = num_str2prog("every", text, nullptr, &err, 2, "x", "y");
    ASSERT_NE(p, nullptr) << err;
    // A run with other values between two runs with the real ones shows nothing left from an
    // earlier run decides the result.
    const double run = num_runprog(p, &err, x, y);
    check("run", run, err);
    num_runprog(p, &err, 0.5, 0.5); // a second run on the same stack gives the same again
    const double again = num_runprog(p, &err, x, y);
    check("run again", again, err);

    // Each _x or _y is two characters wide and is replaced by its written value; the name's second
    // letter picks x or y.
    std::string constant(text);
    for (const char* name : {"_x", "_y"})
        for (std::size_t at; (at = constant.find(name)) != std::string::npos;)
            constant.replace(at, 2, written(name[1] == 'x' ? x : y));
    // With no variables the whole text must fold into one instruction whose Value is the constant;
    // a text that fails to fold leaves no program and is checked as a 0.0 result with its error.
    NumProg* folded = num_str2prog("every folded", constant.c_str(), nullptr, &err, 0);
    if (folded == nullptr) {
        check("folded", 0.0, err);
    } else {
        ASSERT_EQ(num_prog_instructions(folded, 0), 1);
        check("folded", folded->InstructionList[0].Value, err);
    }
    const double direct = num_str2double(constant.c_str(), nullptr, &err);
    check("direct", direct, err);
}

// Leaves the program list empty for each test and after it.
struct ProgramsFixture : ::testing::Test {
    // numprog_remove with nullptr empties the process-wide program list, so programs with the same
    // name in different tests never meet.
    ProgramsFixture() { numprog_remove(nullptr); }
    ~ProgramsFixture() override { numprog_remove(nullptr); }
};
using NumioProg = ProgramsFixture;

} // namespace

TEST_F(NumioProg, ConstantPartsAreFoldedAway)
{
    int err = -1;
    const char* tail = nullptr;
    // 2*3 folds into a single PUSHVAL 6 ahead of the variable.
    NumProg* p = num_str2prog("val", "2*3+_x", &tail, &err, 1, "x");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(err, NumSuccess);
    EXPECT_STREQ(tail, "");
    expect_instructions(p, {{NumCmd::PUSHVAL, 6}, {NumCmd::PUSHADDR, 0}, {NumCmd::ADD, 0}});
    // PUSHADDR points at the Value field of the program's own variable record, so a run stores its
    // argument there and the instruction reads it.
    EXPECT_EQ(p->InstructionList[1].Address, &p->VariableList.front().Value);
    EXPECT_EQ(num_runprog(p, &err, 1.5), 7.5);
    EXPECT_EQ(err, NumSuccess);

    p = num_str2prog("val2", "_x*(1+1)", nullptr, &err, 1, "x");
    ASSERT_NE(p, nullptr);
    expect_instructions(p, {{NumCmd::PUSHADDR, 0}, {NumCmd::PUSHVAL, 2}, {NumCmd::MUL, 0}});
    EXPECT_EQ(num_prog_instructions(p, 1), 0); // the work list is emptied again

    // sqrt(4), log10(100) and pow(2,3) fold into constants while products and quotients with a
    // variable stay as instructions; both PUSHADDR entries list 0 only because Value is not
    // compared for them.
    p = num_str2prog("val3", "sqrt(4)*_x+log10(100)/_y-pow(2,3)", nullptr, &err, 2, "x", "y");
    ASSERT_NE(p, nullptr);
    expect_instructions(p, {{NumCmd::PUSHVAL, 2},
                            {NumCmd::PUSHADDR, 0},
                            {NumCmd::MUL, 0},
                            {NumCmd::PUSHVAL, 2},
                            {NumCmd::PUSHADDR, 0},
                            {NumCmd::DIV, 0},
                            {NumCmd::ADD, 0},
                            {NumCmd::PUSHVAL, 8},
                            {NumCmd::SUB, 0}});
    // With x = 3 and y = 0.5: 2*3 + 2/0.5 - 8 = 6 + 4 - 8 = 2.
    EXPECT_EQ(num_runprog(p, &err, 3.0, 0.5), 2.0);

    // A text that never uses its declared variable still folds into a single PUSHVAL.
    p = num_str2prog("const", "1+2", nullptr, &err, 1, "x");
    ASSERT_NE(p, nullptr);
    expect_instructions(p, {{NumCmd::PUSHVAL, 3}});
}

TEST_F(NumioProg, FoldedProgramsAgreeWithRunPrograms)
{
    // With the value written in, creation folds the whole text into one constant (computed
    // instruction by instruction); with a variable the run computes it. Both must agree.
    const char* exprs[] = {
        "2*_x+1",
        "log10(_x)*_x",
        "_x>0?sqrt(_x):0",
        "-_x*3%2",
        "(_x+1)*(2+3)",
        "!_x||_x>=2",
        "pow(_x,2)-1_mm",
        "min(_x,1)+max(2,3)",
        "-2*3+_x",
        "_x_mm*1000",
        "atan2(_x,1)",
        "(double)(7/2)*_x",
        "1-_x",
        "_x-1",
        "_x/2",
        "2/_x",
        "_x*_x-_x/_x+_x",
        "(_x<1)+(_x<=2)*2",
        "(_x==2)+(_x!=2)*2",
        "_x>1&&_x<3",
        "_x?_x:-1",
        "exp(_x)+abs(-_x)",
        "log(_x)",
        "sin(_x)+floor(_x)",
        "_x*2-3",
        "3*_x",
        "_x",
        "(_x>=2)*(_x<=7)",
    };
    // The values cover below 1, an integer and a fraction above 2, so comparisons and ?: take both
    // sides.
    const double values[] = {0.5, 2, 7.25};
    for (const char* e : exprs)
        for (const double v : values) {
            SCOPED_TRACE(std::string(e) + " x=" + std::to_string(v));
            int err = -1;
            NumProg* p = num_str2prog("run", e, nullptr, &err, 1, "x");
            ASSERT_NE(p, nullptr);
            const double run = num_runprog(p, &err, v);
            EXPECT_EQ(err, NumSuccess);
            std::string text(e);
            // std::to_string writes six decimals, exact for 0.5, 2 and 7.25, so the folded text
            // sees the same x as the run.
            for (std::size_t at; (at = text.find("_x")) != std::string::npos;)
                text.replace(at, 2, "(" + std::to_string(v) + ")");
            NumProg* folded = num_str2prog("folded", text.c_str(), nullptr, &err, 0);
            ASSERT_NE(folded, nullptr);
            ASSERT_EQ(num_prog_instructions(folded, 0), 1);
            EXPECT_EQ(folded->InstructionList[0].Command, NumCmd::PUSHVAL);
            const double constant = folded->InstructionList[0].Value;
            // A four-ULP comparison here, looser than the bit comparison in expect_every_way.
            EXPECT_DOUBLE_EQ(run, constant);
            // The text evaluated directly gives the same again.
            EXPECT_DOUBLE_EQ(num_str2double(text.c_str(), nullptr, &err), constant);
        }
}

TEST_F(NumioProg, RunTimeErrorsOfEveryKind)
{
    // Each case divides by zero or leaves a function's domain at x; "0*(1/_x)+5" shows the error
    // is reported though the result would not depend on the failed part, and a NaN argument counts
    // as outside sqrt's domain.
    const struct {
        const char* text;
        double x;
        int errval;
        double good_x; // a value that runs again without error afterwards
    } cases[] = {
        {"1/_x", 0, NumDivByZero, 0.5},           {"(_x+1)/(_x-1)", 1, NumDivByZero, 0.5},
        {"_x/(_x*0)", 3, NumDivByZero, NAN},      {"_x%(_x-2)", 2, NumDivByZero, 0.5},
        {"log10(_x)", -1, NumDomainError, 0.5},   {"log(_x-1)", 1, NumDomainError, 2},
        {"sqrt(_x)", -1, NumDomainError, 0.5},    {"asin(_x)", 2, NumDomainError, 0.5},
        {"pow(_x,0.5)", -4, NumDomainError, 0.5}, {"0*(1/_x)+5", 0, NumDivByZero, 0.5},
        {"_x>0?1:1/_x", 0, NumDivByZero, 0.5},    {"sqrt(_x)", NAN, NumDomainError, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        int err = -1;
        NumProg* p = num_str2prog("err", c.text, nullptr, &err, 1, "x");
        ASSERT_NE(p, nullptr);
        // A failed run returns exactly 0.0.
        EXPECT_EQ(num_runprog(p, &err, c.x), 0.0);
        EXPECT_EQ(err, c.errval);
        // _x/(_x*0) divides by zero for every finite x, so that case has no value that runs
        // cleanly.
        if (std::isnan(c.good_x)) continue;
        EXPECT_TRUE(std::isfinite(num_runprog(p, &err, c.good_x)));
        EXPECT_EQ(err, NumSuccess);
    }
}

TEST_F(NumioProg, RemainderIsExactWithTheSignOfTheDivisor)
{
    // Evaluated directly, folded at creation, and run with operands as variables: every way
    // gives the exact remainder, moved to the divisor's sign.
    struct Case {
        double a, b, r;
    };
    const Case cases[] = {
        {1e17, 3, 1}, // every power of ten leaves 1 by 3
        {1e22, 7, 4}, // 10^22 = 3^22 = 3^4 (mod 7)
        {-1e17, 3, 2},
        {1e17, -3, -2},
        {0x1p60, 10, 6}, // 1152921504606846976
        {7, 3, 1},
        {-7, 3, 2},
        {7, -3, -2},
        {-7, -3, -1},
        {5.5, 2, 1.5},
        {-5.5, 2, 0.5},
        {6, 3, 0}, // a zero remainder is +0 for every sign, as a -
                   // floor(a/b)*b gives
        {-6, 3, 0},
        {6, -3, 0},
        {-0.0, 3, 0},
        {-1e-300, 3, 3}, // 3 - 1e-300 rounds to 3
    };
    int err = -1;
    // One program with both operands as variables serves every case, beside direct evaluation,
    // folding, and programs with only the left or only the right operand a variable, so each
    // operand position is tried as a constant.
    NumProg* both = num_str2prog("rest", "_x%_y", nullptr, &err, 2, "x", "y");
    ASSERT_NE(both, nullptr);
    for (const Case& c : cases) {
        const std::string text = operand(c.a) + "%" + operand(c.b);
        SCOPED_TRACE(text);
        EXPECT_EQ(bits(num_str2double(text.c_str(), nullptr, &err)), bits(c.r));
        EXPECT_EQ(err, NumSuccess);
        NumProg* folded = num_str2prog("folded", text.c_str(), nullptr, &err, 0);
        ASSERT_NE(folded, nullptr);
        ASSERT_EQ(num_prog_instructions(folded, 0), 1);
        EXPECT_EQ(bits(folded->InstructionList[0].Value), bits(c.r));
        EXPECT_EQ(bits(num_runprog(both, &err, c.a, c.b)), bits(c.r));
        EXPECT_EQ(err, NumSuccess);
        NumProg* left = num_str2prog("left", ("_x%" + operand(c.b)).c_str(), nullptr, &err, 1, "x");
        ASSERT_NE(left, nullptr);
        EXPECT_EQ(bits(num_runprog(left, &err, c.a)), bits(c.r));
        NumProg* right =
            num_str2prog("right", (operand(c.a) + "%_x").c_str(), nullptr, &err, 1, "x");
        ASSERT_NE(right, nullptr);
        EXPECT_EQ(bits(num_runprog(right, &err, c.b)), bits(c.r));
    }

    // Integers of up to 63 bits against the remainder in integer arithmetic.
    std::mt19937_64 rng(1717);
    for (int i = 0; i < 20000; ++i) {
        const long long mantissa = static_cast<long long>(rng() >> 11) - (1LL << 52);
        const int shift = static_cast<int>(rng() % 11);
        // The divisor lies in -999 to 999, with 0 replaced by 1.
        long long b = static_cast<long long>(rng() % 1999) - 999;
        if (b == 0) b = 1;
        // C++ % truncates and takes the dividend's sign; adding b when a nonzero remainder's sign
        // differs from b's moves it to the divisor's sign, as -7 % 3 = -1 becomes 2.
        __int128 r = (static_cast<__int128>(mantissa) * (1LL << shift)) % b;
        if (r != 0 && (r < 0) != (b < 0)) r += b;
        const double a = std::ldexp(static_cast<double>(mantissa), shift);
        const double got = num_runprog(both, &err, a, static_cast<double>(b));
        // Bits are compared, so a zero remainder must be +0 here as well.
        ASSERT_EQ(bits(got), bits(static_cast<double>(r))) << a << " % " << b;
    }
}

TEST_F(NumioProg, NaNPixelsFollowTheOperatorRules)
{
    // Masked pixels are NaN. Every comparison with a NaN is false except !=, whether the other
    // operand is a constant (compared without a push) or a variable; log and asin refuse a
    // NaN; min and max give their second operand unless the first is smaller or greater; pow
    // of a NaN base needs an integer exponent.
    const double nan = NAN;
    struct Case {
        const char* text;
        double value; // NAN: a NaN
        int errval;
    };
    const Case cases[] = {
        {"_x<0", 0, NumSuccess},
        {"_x<=0", 0, NumSuccess},
        {"_x>0", 0, NumSuccess},
        {"_x>=0", 0, NumSuccess},
        {"_x==0", 0, NumSuccess},
        {"_x!=0", 1, NumSuccess},
        {"0<_x", 0, NumSuccess},
        {"0<=_x", 0, NumSuccess},
        {"0>_x", 0, NumSuccess},
        {"0>=_x", 0, NumSuccess},
        {"0==_x", 0, NumSuccess},
        {"0!=_x", 1, NumSuccess},
        {"_x<_y", 0, NumSuccess},
        {"_x<=_y", 0, NumSuccess},
        {"_x>_y", 0, NumSuccess},
        {"_x>=_y", 0, NumSuccess},
        {"_x==_y", 0, NumSuccess},
        {"_x!=_y", 1, NumSuccess},
        {"_x<1+2", 0, NumSuccess},            // a folded constant
        {"_x>=0||_x<0", 0, NumSuccess},       // a NaN is on neither side
        {"!(_x<=0)&&!(_x>0)", 1, NumSuccess}, // so both negations hold
        {"_x>0?1:2", 2, NumSuccess},
        {"_x<=0?1:2", 2, NumSuccess},
        {"(_x>=_y)*2+(_x<=_y)", 0, NumSuccess},
        {"log(_x)", 0, NumDomainError},
        {"log10(_x)", 0, NumDomainError},
        {"log(_x)*0+1", 0, NumDomainError},
        {"asin(_x)", 0, NumDomainError},
        {"acos(_x)", 0, NumDomainError},
        {"min(_x,_y)", 1, NumSuccess}, // NaN < 1 is false: the second operand
        {"min(_y,_x)", nan, NumSuccess},
        {"max(_x,_y)", 1, NumSuccess},
        {"max(_y,_x)", nan, NumSuccess},
        {"min(_x,2)+max(_x,3)", 5, NumSuccess},
        {"pow(_x,0)", 1, NumSuccess},
        {"pow(_x,2)", nan, NumSuccess},
        {"pow(_x,-2)", nan, NumSuccess},
        {"pow(_x,_y)", nan, NumSuccess},
        {"pow(_x,0.5)", 0, NumDomainError},
        {"pow(_x,1/3)", 0, NumDomainError},
        {"pow(_x,2.5)*0", 0, NumDomainError},
        {"_x*0", nan, NumSuccess},
        {"abs(_x)>=0", 0, NumSuccess},
    };
    // x is NaN and y is 1 in every case, so the NaN must also survive being written as
    // (inf*10-inf*10) for the folded and the direct evaluation.
    for (const Case& c : cases) expect_every_way(c.text, nan, 1.0, c.value, c.errval);
}

TEST_F(NumioProg, NegativeZeroSurvivesFolding)
{
    // The sign of a zero result follows the IEEE rules of each operation, in a run as in the
    // folded constant: an exact sum of opposite zeros is +0, a product or quotient takes the
    // signs of its operands, a negation always flips.
    const double pi = 3.141592653589793;
    struct Case {
        const char* text;
        double x;
        double value;
    };
    // Worked: 2*_x+0 with x = -0 is -0 + +0 = +0, while 2*_x-0 keeps -0 since -0 - +0 is -0.
    // min(_x,0) gives the second operand 0 because -0 < 0 is false, while min(0,_x) gives -0.
    // "_x?1:-0" with x = +0 picks the false branch and its -0.
    const Case cases[] = {
        {"_x", -0.0, -0.0},
        {"-_x", 0.0, -0.0},
        {"-_x", -0.0, 0.0},
        {"_x+0", -0.0, 0.0},
        {"0+_x", -0.0, 0.0},
        {"_x-0", -0.0, -0.0},
        {"0-_x", 0.0, 0.0},
        {"_x+_y", -0.0, -0.0}, // y = -0 as well
        {"_x*0", -5, -0.0},
        {"0*_x", -5, -0.0},
        {"-0*_x", 5, -0.0},
        {"-0*_x", -5, 0.0},
        {"_x*(-1)", 0.0, -0.0},
        {"(-1)*_x", 0.0, -0.0},
        {"2*_x", -0.0, -0.0},
        {"2*_x+0", -0.0, 0.0},
        {"2*_x-0", -0.0, -0.0},
        {"2*_x-0", 0.0, 0.0},
        {"2*_x+1-1", -0.0, 0.0},
        {"_x/(-4)", 0.0, -0.0},
        {"_x/4", -0.0, -0.0},
        {"0/_x", -4, -0.0},
        {"_x_mm", -0.0, -0.0},
        {"_x%3", -0.0, 0.0},
        {"_x%(-3)", 6, 0.0},
        {"min(_x,0)", -0.0, 0.0},
        {"min(0,_x)", -0.0, -0.0},
        {"max(_x,0)", -0.0, 0.0},
        {"abs(_x)", -0.0, 0.0},
        {"floor(_x)", -0.0, -0.0},
        {"ceil(_x)", -0.5, -0.0},
        {"round(_x)", -0.3, 0.0},
        {"sqrt(_x)", -0.0, -0.0},
        {"sin(_x)", -0.0, -0.0},
        {"atan2(_x,-1)", -0.0, -pi},
        {"_x?1:-0", 0.0, -0.0},
        {"_x!=0?1:0*(-1)", -0.0, -0.0},
    };
    // y is -0 in every case, which only _x+_y uses.
    for (const Case& c : cases) expect_every_way(c.text, c.x, -0.0, c.value, NumSuccess);
    expect_every_way("1/_x", -0.0, 1.0, 0.0, NumDivByZero); // -0 is a zero divisor too
}

TEST_F(NumioProg, ParseErrorsWinOverRunTimeErrors)
{
    // The whole text is read before anything is computed, so a text that cannot be read
    // reports that, never a division or domain error of a part before the flaw.
    struct Case {
        const char* text;
        int errval;
        const char* tail;
    };
    const Case cases[] = {
        {"1/0+foo(1)", NumNoFloatFunction, "foo(1)"},
        {"1/0+xyz", NumNoFloatNumber, "xyz"},
        {"log(-1)*2*-3", NumNoFloatNumber, "-3"},
        {"sqrt(-1)+(2", NumBadParenthesis, ""},
        {"1%0)", NumBadParenthesis, ")"},
        {"1/0+pow(2)", NumCommaExpected, ")"},
        {"asin(2)?1", NumScanError, ""},
        {"1/0+_z", NumNoVariable, "_z"},
        {"_x/0+foo(_x)", NumNoFloatFunction, "foo(_x)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const char* tail = nullptr;
        int err = -1;
        // Direct evaluation has no variables, so texts with _x are checked only as programs.
        if (std::strstr(c.text, "_x") == nullptr) {
            EXPECT_EQ(num_str2double(c.text, &tail, &err), 0.0);
            EXPECT_EQ(err, c.errval);
            EXPECT_STREQ(tail, c.tail);
        }
        // A program folds its constant parts, but only once the whole text is read.
        tail = nullptr;
        // A flawed text yields no program, with the same error and tail as direct evaluation.
        EXPECT_EQ(num_str2prog("flawed", c.text, &tail, &err, 1, "x"), nullptr);
        EXPECT_EQ(err, c.errval);
        EXPECT_STREQ(tail, c.tail);
    }
    // Without the flaw the run-time error is the one reported.
    int err = -1;
    num_str2double("1/0+floor(1)", nullptr, &err);
    EXPECT_EQ(err, NumDivByZero);
}

TEST_F(NumioProg, ConstantErrorsSurfaceAtCreationRuntimeErrorsAtRun)
{
    int err = -1;
    // A constant part that fails while folding fails creation itself, and no program stays in the
    // list under the name.
    EXPECT_EQ(num_str2prog("bad", "log(-1)+_x", nullptr, &err, 1, "x"), nullptr);
    EXPECT_EQ(err, NumDomainError);
    EXPECT_EQ(num_searchprog("bad", &err), nullptr); // released again
    EXPECT_EQ(err, NumProgramError);
    EXPECT_EQ(num_str2prog("bad", "_x+1/0", nullptr, &err, 1, "x"), nullptr);
    EXPECT_EQ(err, NumDivByZero);
    EXPECT_EQ(num_str2prog("bad", "_x+(1", nullptr, &err, 1, "x"), nullptr);
    EXPECT_EQ(err, NumBadParenthesis);

    NumProg* p = num_str2prog("div", "1/_x", nullptr, &err, 1, "x");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(num_runprog(p, &err, 0.0), 0.0);
    EXPECT_EQ(err, NumDivByZero);
    EXPECT_EQ(num_runprog(p, &err, 4.0), 0.25); // the stack recovers on the next run
    EXPECT_EQ(err, NumSuccess);
    // A null program is refused with NumProgramError and a 0.0 result.
    EXPECT_EQ(num_runprog(nullptr, &err, 1.0), 0.0);
    EXPECT_EQ(err, NumProgramError);
}

TEST_F(NumioProg, VariablesNamesAndPrefixMatching)
{
    // numprog_checkvar gives 0 for a usable name and -1 otherwise: a leading digit, an underscore
    // or a space are refused, while the empty name passes.
    const struct {
        const char* name;
        int valid;
    } names[] = {{"", 0}, {"x", 0}, {"ab12", 0}, {"1x", -1}, {"a_b", -1}, {"a b", -1}};
    for (const auto& n : names) EXPECT_EQ(numprog_checkvar(n.name), n.valid) << n.name;
    EXPECT_EQ(numprog_checkvar(nullptr), -1);

    int err = -1;
    // Creation rejects an invalid, duplicated or missing name with NumVariableError, and a
    // reference to an undeclared variable with NumNoVariable.
    EXPECT_EQ(num_str2prog("v", "_x", nullptr, &err, 1, "1x"), nullptr);
    EXPECT_EQ(err, NumVariableError);
    EXPECT_EQ(num_str2prog("v", "_x", nullptr, &err, 2, "x", "x"), nullptr);
    EXPECT_EQ(err, NumVariableError);
    EXPECT_EQ(num_str2prog("v", "_x", nullptr, &err, 2, "x"), nullptr); // a name is missing
    EXPECT_EQ(err, NumVariableError);
    EXPECT_EQ(num_str2prog("v", "_x+_y", nullptr, &err, 1, "x"), nullptr);
    EXPECT_EQ(err, NumNoVariable);

    // ab and abc in this order: _abc is ab followed by the text c.
    const char* tail = nullptr;
    NumProg* p = num_str2prog("v", "_abc", &tail, &err, 2, "ab", "abc");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(tail, "c");
    EXPECT_EQ(num_runprog(p, &err, 5.0, 7.0), 5.0);
    // num_chkvar counts the uses of the n-th variable: ab once, abc never; n = 3 is beyond the two
    // variables and fails.
    EXPECT_EQ(num_chkvar(p, 1, &err), 1);
    EXPECT_EQ(num_chkvar(p, 2, &err), 0);
    EXPECT_EQ(num_chkvar(p, 0, &err), 1); // n <= 1 is the first
    num_chkvar(p, 3, &err);
    EXPECT_EQ(err, NumNoVariable);

    // After "2_" the unit position takes the variable, so x occurs three times, and x = 3 gives 9
    // + 2*3 = 15; the unused name still counts among the two variables.
    p = num_str2prog("w", "_x*_x+2__x", nullptr, &err, 2, "x", "unused");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(num_chkvar(p, 1, &err), 3);
    EXPECT_EQ(num_chkvar(p, 2, &err), 0);
    EXPECT_EQ(num_runprog(p, &err, 3.0, 0.0), 15.0);
    EXPECT_EQ(num_prog_variables(p), 2);
}

TEST_F(NumioProg, ListIsOrderedByNameAndNamesAreReplaced)
{
    int err = -1;
    // The names go in out of order, then b is replaced by a new program under the same name.
    for (const char* name : {"b", "c", "a"})
        ASSERT_NE(num_str2prog(name, "_x", nullptr, &err, 1, "x"), nullptr);
    NumProg* replaced = num_str2prog("b", "_x*2", nullptr, &err, 1, "x");
    ASSERT_NE(replaced, nullptr);
    EXPECT_EQ(num_searchprog("b", &err), replaced);
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    // A nullptr program lists every program; the list runs in descending name order, c before b
    // before a.
    num_prog_print_list(out, nullptr, 1, 0);
    const std::string text = read_all(out);
    const auto a = text.find("'a'"), b = text.find("'b'"), c = text.find("'c'");
    ASSERT_NE(a, std::string::npos);
    EXPECT_LT(c, b);
    EXPECT_LT(b, a);
    EXPECT_EQ(text.find("'b'", b + 1), std::string::npos); // only one program named b
    // The total size is the sum of the three listed programs, so the replaced b leaves nothing
    // behind.
    EXPECT_EQ(num_prog_size_all(), num_prog_size(num_searchprog("a", &err)) +
                                       num_prog_size(replaced) +
                                       num_prog_size(num_searchprog("c", &err)));

    num_rmprog(replaced, &err);
    EXPECT_EQ(err, NumSuccess);
    EXPECT_EQ(num_searchprog("b", &err), nullptr);
    // A program not created through the list is refused by both release functions, while
    // numprog_free(nullptr) returns 0.
    NumProg outside;
    EXPECT_EQ(numprog_free(&outside), -1);
    num_rmprog(&outside, &err);
    EXPECT_EQ(err, NumProgramError);
    EXPECT_EQ(numprog_free(nullptr), 0);
    // Removing by name takes only that program and leaves c.
    numprog_remove("a");
    EXPECT_EQ(num_searchprog("a", &err), nullptr);
    EXPECT_NE(num_searchprog("c", &err), nullptr);
}

TEST_F(NumioProg, ListingHasTheExactFormats)
{
    int err = -1;
    NumProg* p = num_str2prog("list", "2*3+_x", nullptr, &err, 1, "x");
    ASSERT_NE(p, nullptr);
    // One run first, so the listing shows x = 1.5 and the result 6 + 1.5 = 7.5 in the first
    // record.
    num_runprog(p, &err, 1.5);
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    num_prog_print_list(out, p, 1, 0);
    char addr[64];
    // The address is formatted the way the listing prints it, so the expected text matches on any
    // platform.
    std::snprintf(addr, sizeof addr, "%10p", static_cast<void*>(&p->VariableList.front().Value));
    char var[128];
    std::snprintf(var, sizeof var, "  'x' = 1.5 = *%p\n",
                  static_cast<void*>(&p->VariableList.front().Value));
    const std::string expected = std::string(" Program             = 'list'\n") + var +
                                 "  InstructionList\n"
                                 "     PUSHVAL           6\n"
                                 "    PUSHADDR *" +
                                 addr +
                                 "\n"
                                 "         ADD             (2 args)\n"
                                 "  Accumulator #1 = 7.5\n";
    // Records above the top keep scratch values of the run; their lines are still listed.
    const std::string text = read_all(out);
    // Only the text up to the second record's value is fixed; its digits hold whatever the run
    // left there.
    EXPECT_EQ(text.substr(0, expected.size()), expected);
    EXPECT_EQ(text.substr(expected.size(), 19), "  Accumulator #2 = ");
    num_prog_print_list(nullptr, p, 1, 0); // no stream: nothing happens

    // 49 bytes are too short for the instruction line, and the result is the empty string rather
    // than a cut line.
    std::array<char, 49> short_buf{};
    EXPECT_STREQ(numprog_ins2str(short_buf, &p->InstructionList[0]), "");
    // Command numbers 0, 52 and -1 lie outside the named set, which here ends at 51.
    EXPECT_STREQ(numprog_cmd2str(0), "Invalid");
    EXPECT_STREQ(numprog_cmd2str(21), "PI");
    EXPECT_STREQ(numprog_cmd2str(51), "DEGC2DEGF");
    EXPECT_STREQ(numprog_cmd2str(52), "Invalid");
    EXPECT_STREQ(numprog_cmd2str(-1), "Invalid");

    out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    num_prog_print_list(out, p, 1, 1);
    const std::string verbose = read_all(out);
    EXPECT_NE(verbose.find("   Name              = list\n"), std::string::npos);
    EXPECT_NE(verbose.find("   Variable          = x\n"), std::string::npos);
    EXPECT_NE(verbose.find("   Used              = 1\n"), std::string::npos);
    EXPECT_NE(verbose.find("   Command           = PUSHADDR\n"), std::string::npos);
    EXPECT_NE(verbose.find("   CurrentAccumulator = 1\n"), std::string::npos);
}

TEST_F(NumioProg, StackRecordsAreReusedAcrossRuns)
{
    int err = -1;
    // Four nested additions each push before the innermost reduces, so the run needs five records:
    // x four times and 1.
    NumProg* p = num_str2prog("stack", "_x*(_x+(_x+(_x+1)))", nullptr, &err, 1, "x");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(num_runprog(p, &err, 2.0), 2.0 * (2 + (2 + (2 + 1))));
    const long records = num_prog_accumulators(p);
    EXPECT_EQ(records, 5);
    // The storage pointer is kept to show that a thousand later runs reuse the same records.
    const NumAccu* storage = p->AccumulatorList.data();
    for (int i = 0; i < 1000; ++i) num_runprog(p, &err, double(i));
    EXPECT_EQ(num_prog_accumulators(p), records);
    EXPECT_EQ(p->AccumulatorList.data(), storage); // nothing was allocated again
    // After a run one record holds the result; records are numbered from 1, so index 4 carries
    // Number 5.
    EXPECT_EQ(p->CurrentAccumulator, 1);
    EXPECT_EQ(p->AccumulatorList[4].Number, 5);
}

TEST_F(NumioProg, HandBuiltProgramsAreCheckedBeforeTheyRun)
{
    NumProg* p = numprog_new("hand");
    ASSERT_NE(p, nullptr);
    int err = -1;
    // A new program has no instructions and fails to run.
    dpprogram_run(p, &err);
    EXPECT_EQ(err, NumNoInstruction); // empty
    // Builds 2 * pi by hand: push 2, push pi, then MUL of the two top records.
    ASSERT_EQ(numprog_append_instruction(p, 0, NumCmd::PUSHVAL, 0, 2.0, nullptr, nullptr), 0);
    ASSERT_EQ(numprog_append_instruction(p, 0, NumCmd::PI, 0, 0.0, nullptr, nullptr), 0);
    ASSERT_EQ(numprog_append_instruction(p, 0, NumCmd::MUL, 2, 0.0, nullptr, nullptr), 0);
    EXPECT_DOUBLE_EQ(dpprogram_run(p, &err), 2 * 3.141592653589793);
    EXPECT_EQ(err, NumSuccess);
    // ADD after MUL finds one record where it needs two, so running fails and dpprogram_compile
    // reports the same check.
    ASSERT_EQ(numprog_append_instruction(p, 0, NumCmd::ADD, 2, 0.0, nullptr, nullptr), 0);
    EXPECT_EQ(dpprogram_run(p, &err), 0.0);
    EXPECT_EQ(err, NumNoAccumulator); // ADD finds only one operand
    EXPECT_EQ(dpprogram_compile(p, &err), -1);
    EXPECT_EQ(err, NumNoAccumulator);

    NumProg* q = numprog_new("hand2");
    ASSERT_NE(q, nullptr);
    // An unknown command 99 is accepted on append but refused when the program runs.
    ASSERT_EQ(numprog_append_instruction(q, 0, 99, 0, 0.0, nullptr, nullptr), 0);
    dpprogram_run(q, &err);
    EXPECT_EQ(err, NumNoInstruction);
    // A second argument of 2 is refused with -1, while appending to a null program returns 0.
    EXPECT_EQ(numprog_append_instruction(q, 2, NumCmd::ADD, 2, 0.0, nullptr, nullptr), -1);
    EXPECT_EQ(numprog_append_instruction(nullptr, 0, NumCmd::ADD, 2, 0.0, nullptr, nullptr), 0);

    // One step at a time on the program's own stack.
    NumProg* r = numprog_new("steps");
    ASSERT_NE(r, nullptr);
    // dpprogram_step runs one instruction on the program's own stack: NEG on the empty stack
    // fails, and after pushing 3 it leaves -3 in the only record.
    const NumInstr push3{NumCmd::PUSHVAL, 0, 3.0, nullptr}, neg{NumCmd::NEG, 1, 0.0, nullptr};
    EXPECT_EQ(dpprogram_step(r, &neg, &err), -1);
    EXPECT_EQ(err, NumNoAccumulator);
    EXPECT_EQ(dpprogram_step(r, &push3, &err), 0);
    EXPECT_EQ(dpprogram_step(r, &neg, &err), 0);
    EXPECT_EQ(r->CurrentAccumulator, 1);
    EXPECT_EQ(r->AccumulatorList[0].Value, -3.0);
    EXPECT_EQ(dpprogram_step(nullptr, &push3, &err), -1);
    EXPECT_EQ(err, NumProgramError);
    // Popping past the last record returns nullptr and leaves the count at 0.
    EXPECT_EQ(numprog_down_accumulator(r), nullptr); // stack now empty
    EXPECT_EQ(numprog_down_accumulator(r), nullptr); // and stays so
    EXPECT_EQ(r->CurrentAccumulator, 0);
}

TEST(Numio, RandomTextsGiveAnErrorValueAndATailInsideTheText)
{
    // Texts built from the grammar's own characters find the odd paths; the sanitizer run
    // shows that none of them reads outside the text.
    const char alphabet[] = "0123456789.e+-*/%_!<>=&|?:(),; xmkKpiTRUEnosgat(double)(round)";
    std::mt19937 rng(12345);
    // sizeof alphabet - 2 is the last index before the terminator.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2), len(0, 24);
    NumProg* p = nullptr;
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        for (std::size_t n = len(rng); n > 0; --n) text += alphabet[pick(rng)];
        const char* begin = text.c_str();
        const char* end = begin + text.size();
        const char* tail = nullptr;
        int err = -1;
        num_str2double(begin, &tail, &err);
        // Every function must leave the tail inside the text, its end included, and report an
        // error value from NumSuccess through NumNoAccumulator.
        ASSERT_TRUE(tail >= begin && tail <= end) << text;
        ASSERT_TRUE(err >= NumSuccess && err <= NumNoAccumulator) << text;
        num_str2long(begin, &tail, &err);
        ASSERT_TRUE(tail >= begin && tail <= end) << text;
        ASSERT_TRUE(err >= NumSuccess && err <= NumNoAccumulator) << text;
        p = num_str2prog("random", begin, &tail, &err, 1, "x");
        ASSERT_TRUE(tail >= begin && tail <= end) << text;
        // Creation returns a program exactly when it reports success.
        ASSERT_EQ(p == nullptr, err != NumSuccess) << text;
        if (p) num_runprog(p, &err, 0.5);
    }
    // All programs share the name random, each replacing the last, so one removal clears them.
    numprog_remove("random");
}

TEST_F(NumioProg, EveryWayOfPassingValuesRunsTheSameProgram)
{
    int err = -1;
    // Values beyond the program's variables are ignored, and a missing value leaves the variable
    // at its last value.
    NumProg* none = num_str2prog("none", "2+3", nullptr, &err, 0);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(num_runprog(none, &err), 5.0);
    EXPECT_EQ(num_runprog(none, &err, 9.0), 5.0); // a value without a variable is ignored
    NumProg* one = num_str2prog("one", "_x*_x-1", nullptr, &err, 1, "x");
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(num_runprog(one, &err, 3.0), 8.0);                     // first run prepares
    EXPECT_EQ(num_runprog(one, &err, 4.0), 15.0);                    // prepared
    EXPECT_EQ(num_runprog(one, &err), 15.0);                         // keeps the last value
    EXPECT_EQ(num_runprog(one, nullptr, 5.0), 24.0);                 // no error value wanted
    // num_runprog_v takes the values as a container, with the same rule for extras.
    EXPECT_EQ(num_runprog_v(one, &err, std::array{6.0, 1.0}), 35.0); // extra value ignored

    // At diagnostic level 3 every run lists its program.
    numio_debug(3);
    // Standard output is captured around one run at level 3 and the level is reset before the
    // checks.
    testing::internal::CaptureStdout();
    const double v = num_runprog(one, &err, 2.0);
    const std::string listing = testing::internal::GetCapturedStdout();
    numio_debug(0);
    EXPECT_EQ(v, 3.0);
    EXPECT_NE(listing.find(" Program             = 'one'\n"), std::string::npos);
}
