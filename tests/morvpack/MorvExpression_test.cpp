/*
 * Tests the wrappers that turn an expression text into a long, double or float together with a
 * MorvError status. Blanks are removed before evaluation, and a comma or a '#' comment ends the
 * expression; any other text left over makes the status Failed and the value 0. errval2status maps
 * each numio error value to a status and every unknown value to Failed.
 */
#include "MorvExpression.h"

#include "MorvError.h"
#include "numio.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

TEST(MorvExpression, Errval2statusMapsEveryErrorValue)
{
    const int expected[][2] = {
        {NumSuccess, Success},
        {NumMemoryAllocationError, NotEnoughMemoryAvailable},
        {NumScanError, ScanError},
        {NumCommaExpected, CommaExpected},
        {NumBadParenthesis, BadParenthesis},
        {NumNoFloatNumber, NoFloatNumber},
        {NumNoFloatFunction, UnknownFloatFunction},
        {NumDomainError, DomainError},
        {NumNoIntegerNumber, NoIntegerNumber},
        {NumIntegerOverflow, IntegerOverflow},
        {NumDivByZero, DivByZero},
        {NumWriteError, ExpressionWriteError},
        {NumNoVariable, NoVariable},
        {NumVariableError, VariableError},
        {NumProgramError, ProgramError},
        {NumNoInstruction, NoInstruction},
        {NumNoAccumulator, NoAccumulator},
        {17, Failed},
        {-1, Failed},
        {1000, Failed},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e[0]);
        EXPECT_EQ(errval2status(e[0]), e[1]);
    }
}

TEST(MorvExpression, LongexprIgnoresBlanksAndStopsAtAComma)
{
    struct Case {
        const char* text;
        int status;
        long value;
    };
    // "1 2" gives 12 because the blank is dropped first. "3;4" fails here, whereas num_str2long
    // alone yields 3 and leaves ";4".
    const Case cases[] = {
        {"1 2", Success, 12}, // blanks go before evaluation
        {" 2 * ( 3 + 4 ) ", Success, 14},
        {"3,4", Success, 3},
        {"3,", Success, 3},
        {"7 # seven", Success, 7},
        {"3;4", Failed, 0},
        {"5)", BadParenthesis, 0},
        {"1/0", DivByZero, 0},
        {"(1", BadParenthesis, 0},
        {"", NoFloatNumber, 0},
        {"# only a comment", NoFloatNumber, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int status = -99;
        const long v = longexpr(c.text, &status);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(v, c.value);
    }
}

TEST(MorvExpression, DoubleexprReportsTheEvaluatorsFailure)
{
    struct Case {
        const char* text;
        int status;
        double value;
    };
    // "1.5x" leaves "x" unread and fails. An unreplaced "[Dummy]" is not a number.
    const Case cases[] = {
        {"1.5 # a comment", Success, 1.5},
        {"-2.5e-3,9", Success, -2.5e-3},
        {"3 / 4", Success, 0.75},
        {"1.5x", Failed, 0},
        {"[Dummy]", NoFloatNumber, 0}, // a reference that was not replaced
        {"nosuchfunction(1)", UnknownFloatFunction, 0},
        {"sqrt(-1)", DomainError, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int status = -99;
        const double v = doubleexpr(c.text, &status);
        EXPECT_EQ(status, c.status);
        EXPECT_DOUBLE_EQ(v, c.value);
    }
}

TEST(MorvExpression, FloatexprRoundsTheDoubleResultOnce)
{
    int status = -99;
    // 16777217 has no float: computed in float the difference would be 0.
    EXPECT_EQ(floatexpr("16777217 - 16777216", &status), 1.0f);
    EXPECT_EQ(status, Success);
    // Blanks are removed here too, so "2 2" is 22.
    EXPECT_EQ(floatexpr("2 2", &status), 22.0f);
    // Values beyond the float range become plus or minus infinity rather than an error.
    EXPECT_EQ(floatexpr("1e39", &status), std::numeric_limits<float>::infinity());
    EXPECT_EQ(floatexpr("-1e39", &status), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(floatexpr("2 ; 3", &status), 0.0f);
    EXPECT_EQ(status, Failed);
}

TEST(MorvExpression, LongTextsAreEvaluatedWhole)
{
    // Texts are not cut: a long sum of blanks and terms is one expression.
    std::string text;
    // 1602 characters of blanks and terms sum to 401.
    for (int i = 0; i < 400; ++i) text += " 1 +";
    text += " 1";
    int status = -99;
    EXPECT_EQ(longexpr(text, &status), 401);
    EXPECT_EQ(status, Success);
}
