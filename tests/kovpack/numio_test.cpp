/*
 * Tests the numeric text layer in three groups. The first is expression evaluation by
 * num_str2double and num_str2long: each returns a value, an error value and the tail of text it
 * did not consume. The second is compiled programs with named variables, built by num_str2prog and
 * run by num_runprog. The third is the writers that format numbers into a caller's span and either
 * fail or cut when the span is short. Most evaluation cases are tables checked by check_float,
 * which asserts that every call writes both the error value and the tail.
 */
#include "numio.h"

#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <climits>
#include <cmath>
#include <string>

namespace {

// One expected outcome of num_str2double: the text, the value expected on success, the error value
// expected, and the text expected to be left unconsumed.
struct FloatCase {
    const char* text;
    double value;
    int errval;
    const char* tail; // what is left unconsumed
};

// The tail starts as nullptr and the error as -1, so an evaluator that writes neither fails the
// comparisons. On any error the value must be exactly 0.0, whatever part of the text was read
// before the failure.
void check_float(const FloatCase& c)
{
    SCOPED_TRACE(c.text);
    const char* tail = nullptr;
    int err = -1;
    const double v = num_str2double(c.text, &tail, &err);
    EXPECT_EQ(err, c.errval);
    // ASSERT rather than EXPECT, so the STREQ below never reads through a null tail.
    ASSERT_NE(tail, nullptr);
    EXPECT_STREQ(tail, c.tail);
    if (c.errval == NumSuccess)
        EXPECT_DOUBLE_EQ(v, c.value);
    else
        EXPECT_EQ(v, 0.0);
}

} // namespace

TEST(Numio, Str2doubleOperatorsAndPrecedence)
{
    // A unary minus is taken only before a whole operand chain or inside parentheses: "-7%3" is
    // -(7%3) = -1, while "(-7)%3" is 2 and "7%(-3)" is -2, the remainder taking the divisor's
    // sign, and "7%-3" stops at "-3". Comparisons do not chain, so "1<2<3" yields 1 and leaves
    // "<3". A blank ends the text, so "1 + 2" reads only 1, though leading blanks and tabs are
    // skipped. "1e-400" underflows to 0 without error.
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
    // "0?1/0:2" fails although the chosen branch is 2, so the branch not taken is still evaluated.
    // "1?2?3:4:5" shows that a nested condition needs parentheses. "_x" is a variable reference,
    // and there are no variables here. "1e400" and "-1e999" overflow and leave the number unread;
    // for the second, the minus has already been consumed.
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
    // A null text reports NumNoFloatNumber and 0.0.
    EXPECT_EQ(num_str2double(nullptr, nullptr, &err), 0.0);
    EXPECT_EQ(err, NumNoFloatNumber);
    // Null tail and error pointers are accepted and the value still comes back.
    EXPECT_DOUBLE_EQ(num_str2double("2*4", nullptr, nullptr), 8.0);
}

TEST(Numio, Str2doubleHostileTexts)
{
    // Long digit runs read as one number; deep nesting is refused, not a stack overflow.
    const std::string digits(100000, '9');
    const char* tail = nullptr;
    int err = -1;
    EXPECT_EQ(num_str2double(digits.c_str(), &tail, &err), 0.0);
    EXPECT_EQ(err, NumNoFloatNumber); // 1e100000 is beyond the double range
    // A zero followed by 100000 nines rounds to exactly 1.0 and is consumed whole.
    const std::string small = "0." + digits;
    EXPECT_DOUBLE_EQ(num_str2double(small.c_str(), &tail, &err), 1.0);
    EXPECT_EQ(err, NumSuccess);
    EXPECT_EQ(*tail, '\0');

    // 100000 nested parentheses are refused with NumBadParenthesis.
    const std::string deep = std::string(100000, '(') + "1" + std::string(100000, ')');
    num_str2double(deep.c_str(), &tail, &err);
    EXPECT_EQ(err, NumBadParenthesis);
    std::string chain;
    // Casts count towards the same nesting limit: 20000 pairs of "(round)(double)" in front of a
    // number are refused by num_str2long.
    for (int i = 0; i < 20000; ++i) chain += "(round)(double)";
    chain += "1";
    num_str2long(chain.c_str(), &tail, &err);
    EXPECT_EQ(err, NumBadParenthesis);
    // 50 levels of parentheses are still accepted.
    const std::string ok = std::string(50, '(') + "2" + std::string(50, ')');
    EXPECT_EQ(num_str2double(ok.c_str(), &tail, &err), 2.0);
    EXPECT_EQ(err, NumSuccess);
}

TEST(Numio, NaNCountsAsTrueAndComparesFalse)
{
    int err = -1;
    // 10 from the condition, 0 from ==, 2 from !=, 0 from !, 8 from &&.
    NumProg* p = num_str2prog("nan", "(_x?1:2)*10+(_x==_x)+2*(_x!=_x)+4*!_x+8*(_x&&1)", nullptr,
                              &err, 1, "x");
    // The program is compiled under the name "nan" with one variable x, written _x in the text;
    // num_runprog takes the variable's value after the error pointer.
    ASSERT_NE(p, nullptr);
    // NaN counts as true for ?:, ! and &&, and it compares unequal to itself.
    EXPECT_EQ(num_runprog(p, &err, NAN), 20.0);
    EXPECT_EQ(err, NumSuccess);
    EXPECT_EQ(num_runprog(p, &err, 0.0), 25.0); // 20 + 1 + 0 + 4 + 0
    numprog_free(p);
    // The minus on "-0" gives negative zero, not +0.
    EXPECT_TRUE(std::signbit(num_str2double("-0", nullptr, &err)));
}

// Integer evaluation follows different rules. "/" truncates toward zero and "%" keeps the sign of
// the dividend: "(-7)%3" is -1 here but 2 in num_str2double. A fractional literal is a scan error
// unless a cast or function makes it an integer. Flag words read as 1 or 0 in any case. A unit
// after "_" scales the number, so 2_kByte is 2000. The text 9223372036854775807.0 becomes 2^63 as
// a double, one past LONG_MAX, so rounding it overflows. LONG_MIN/-1 overflows, while LONG_MIN%-1
// is 0.
TEST(Numio, Str2longGrammar)
{
    struct Case {
        const char* text;
        long value;
        int errval;
        const char* tail;
    };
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const char* tail = nullptr;
        int err = -1;
        const long v = num_str2long(c.text, &tail, &err);
        EXPECT_EQ(err, c.errval);
        ASSERT_NE(tail, nullptr);
        EXPECT_STREQ(tail, c.tail);
        // After a failure only the error value and the tail are checked.
        if (c.errval == NumSuccess) {
            EXPECT_EQ(v, c.value);
        }
    }
}

// The error text is cut to fit the span: five characters hold "succ" plus the terminator. An empty
// span gives nullptr. NumVariableError, 99 and -1 all share "unknown error value".
TEST(Numio, Errval2strCutsAndCoversUnknownValues)
{
    std::array<char, 64> buf{};
    EXPECT_STREQ(num_errval2str(buf, NumSuccess), "success");
    EXPECT_STREQ(num_errval2str(buf, NumDivByZero), "division by zero");
    EXPECT_STREQ(num_errval2str(buf, NumNoAccumulator), "not enough program registers");
    EXPECT_STREQ(num_errval2str(buf, NumVariableError), "unknown error value");
    EXPECT_STREQ(num_errval2str(buf, 99), "unknown error value");
    EXPECT_STREQ(num_errval2str(buf, -1), "unknown error value");
    std::array<char, 5> small{};
    EXPECT_STREQ(num_errval2str(small, NumSuccess), "succ");
    EXPECT_EQ(num_errval2str(std::span<char>(), NumSuccess), nullptr);
}

// At most n characters are compared as lower-case. "ye" sorts before "yes" because the terminator
// compares lower. A null string compares equal to "".
TEST(Numio, StrncasecmpComparesLowerCaseForms)
{
    EXPECT_EQ(num_strncasecmp("ABC", "abd", 2), 0);
    EXPECT_LT(num_strncasecmp("ABC", "abd", 3), 0);
    EXPECT_GT(num_strncasecmp("b", "A", 5), 0);
    EXPECT_EQ(num_strncasecmp("Yes", "yes", 10), 0);
    EXPECT_LT(num_strncasecmp("ye", "yes", 10), 0);
    EXPECT_EQ(num_strncasecmp(nullptr, "", 3), 0);
}

TEST(Numio, Double2strWritesUnitsThatReadBack)
{
    std::array<char, 64> buf{};
    int err = -1;
    // The value is divided by the unit's value, so 0.0015 in mm is written as 1.5 with the unit
    // appended after "_".
    EXPECT_STREQ(num_double2str(buf, 0.0015, "mm", 3, &err), "1.5_mm");
    EXPECT_EQ(err, NumSuccess);
    // A unit with an operator is parenthesised so the text reads back. mm+1 is 1.001, and
    // 0.0015/1.001 = 0.0014985, which with three significant digits prints as 0.0015.
    ASSERT_NE(num_double2str(buf, 0.0015, "mm+1", 3, &err), nullptr);
    EXPECT_STREQ(buf.data(), "0.0015_(mm+1)");
    // A unit worth 0 gives NumDivByZero; an unknown unit gives NumNoFloatNumber; both return
    // nullptr.
    EXPECT_EQ(num_double2str(buf, 1.0, "0_mm", 3, &err), nullptr);
    EXPECT_EQ(err, NumDivByZero);
    EXPECT_EQ(num_double2str(buf, 1.0, "furlong", 3, &err), nullptr);
    EXPECT_EQ(err, NumNoFloatNumber);
    // With no unit and 0 digits the value is written with six significant digits; 12 digits write
    // it in full.
    EXPECT_STREQ(num_double2str(buf, 123456789, nullptr, 0, &err), "1.23457e+08");
    EXPECT_STREQ(num_double2str(buf, 123456789, "", 12, &err), "123456789");
    // The smallest denormal has hundreds of significant digits: more than 80 are never written.
    std::array<char, NumBUFLEN> d80{}, d100{}, d79{};
    // A request for 80 and one for -100 give the same text, and 79 digits give a text one
    // character shorter.
    ASSERT_NE(num_double2str(d80, 4.9406564584124654e-324, nullptr, 80, &err), nullptr);
    ASSERT_NE(num_double2str(d100, 4.9406564584124654e-324, nullptr, -100, &err), nullptr);
    ASSERT_NE(num_double2str(d79, 4.9406564584124654e-324, nullptr, 79, &err), nullptr);
    EXPECT_STREQ(d100.data(), d80.data());
    EXPECT_EQ(std::string(d80.data()).size(), std::string(d79.data()).size() + 1);

    // Round trips through the evaluator, with and without units.
    const double values[] = {0.0015, -2.5e-7, 123456.789, 1e200, 0.1, 3.0e-20};
    const char* units[] = {nullptr, "mm", "keV", "deg", "mm2", "km+1"};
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
    // Every writer below fails with nullptr and NumWriteError when the text plus its terminator
    // does not fit; none of them returns a cut text.
    EXPECT_NE(num_double2str(fits, 0.0015, "mm", 3, &err), nullptr);
    std::array<char, 6> one_short{};
    EXPECT_EQ(num_double2str(one_short, 0.0015, "mm", 3, &err), nullptr);
    EXPECT_EQ(err, NumWriteError);
    std::array<char, 8> paren_short{};
    EXPECT_EQ(num_double2str(paren_short, 0.0015, "mm+1", 3, &err), nullptr); // 0.0015_(mm+1)
    EXPECT_EQ(err, NumWriteError);
    std::array<char, 5> number_short{};
    EXPECT_EQ(num_double2str(number_short, 123456789, nullptr, 0, &err), nullptr);
    EXPECT_EQ(err, NumWriteError);

    std::array<char, 4> four{};
    EXPECT_STREQ(num_long2str(four, -42, &err), "-42");
    EXPECT_EQ(err, NumSuccess);
    std::array<char, 3> three{};
    EXPECT_EQ(num_long2str(three, -42, &err), nullptr);
    EXPECT_EQ(err, NumWriteError);
    // "0xff" needs five characters, so three are too few for 255.
    EXPECT_EQ(num_long2hex(three, 255, &err), nullptr);
    EXPECT_EQ(err, NumWriteError);
}

TEST(Numio, IntegerAndHexTexts)
{
    std::array<char, 32> buf{};
    int err = -1;
    EXPECT_STREQ(num_long2str(buf, -42, &err), "-42");
    // LONG_MIN is written with all 19 digits and its sign.
    EXPECT_STREQ(num_long2str(buf, LONG_MIN, &err), "-9223372036854775808");
    EXPECT_STREQ(num_long2hex(buf, 255, &err), "0xff");
    // A negative long is written as its 64-bit two's complement.
    EXPECT_STREQ(num_long2hex(buf, -1, &err), "0xffffffffffffffff");
    struct Case {
        double value;
        int ndigits;
        const char* text;
    };
    // num_double2hex truncates toward zero (65535.9 gives ffff) and pads to ndigits. It writes
    // negative values in two's complement cut to ndigits, so -256 with 4 digits is 0xff00 and -1
    // with 0 digits keeps a single f. 0 gives "0x0", but 0.5 gives a bare "0x".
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
    // Three characters hold "0x" and the terminator but no digit, so the call fails. Six
    // characters instead cut 0xffff to three digits without an error.
    std::array<char, 3> tiny{};
    EXPECT_EQ(num_double2hex(tiny, 1, 0, &err), nullptr);
    EXPECT_EQ(err, NumWriteError);
    std::array<char, 6> narrow{}; // room for three digits only
    EXPECT_STREQ(num_double2hex(narrow, 65535, 0, &err), "0xfff");
    // Infinity and NaN produce no digits.
    EXPECT_STREQ(num_double2hex(buf, INFINITY, 0, &err), "0x");
    EXPECT_STREQ(num_double2hex(buf, NAN, 0, &err), "0x");
}
